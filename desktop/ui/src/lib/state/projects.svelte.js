// The projects: the repositories the server offers and the ones set up here, the project on
// screen, which pane shows it, and the add-project dialog.

import { describeFailure, errorText, friendlyError, repoName } from '../format.js';
import { asList, nonEmptyText } from './answers.js';

export const projects = (Base) =>
  class Projects extends Base {
    availableRepos = $state([]);
    configuredRepos = $state([]);
    selectedRepo = $state(null);
    view = $state('work');

    addDialogOpen = $state(false);
    addChoice = $state('');
    addPath = $state('');
    addBusy = $state(false);
    addError = $state(null);

    // Answers are not tagged with what they were asked for; this counter lets a load tell that
    // the project it was started for is no longer the one on screen.
    #selection = 0;

    selectedConfig = $derived(
      this.configuredRepos.find((r) => r.full_name === this.selectedRepo) ?? null,
    );
    baseBranch = $derived(this.selectedConfig?.base_branch ?? 'main');
    addOptions = $derived.by(() => {
      const pushable = this.availableRepos.filter((r) => r?.permissions?.push === true);
      const base = pushable.length ? pushable : this.availableRepos;
      const configured = new Set(this.configuredRepos.map((r) => r.full_name));
      return base.filter((r) => !configured.has(r.full_name));
    });

    /** Changes whenever a project is put on screen: what a load of the project's lists is for. */
    get selectionId() {
      return this.#selection;
    }

    /** Taken when a load starts: answers whether its project is still the one on screen. */
    selectionGuard() {
      const selection = this.#selection;
      return () => selection === this.#selection;
    }

    async loadRepos() {
      // The service knows the configured projects without the server: they are listed even
      // while the server's own list cannot be had.
      const [available, configured] = await Promise.allSettled([
        this.api.repos(),
        this.api.reposConfigured(),
      ]);
      if (available.status === 'fulfilled') {
        this.availableRepos = asList(available.value);
        this.noteServerReached();
      } else {
        this.noteFailure(describeFailure(errorText(available.reason)));
      }
      if (configured.status === 'fulfilled') this.configuredRepos = asList(configured.value);
    }

    selectProject(fullName) {
      this.#selection++;
      this.selectedRepo = fullName;
      this.conflictsByTask = {};
      this.cardProblems = {};
      this.workProblem = null;
      this.dirtyBlockShown = false;
      this.resetConfirmOpen = false;
      this.healthInfo = null;
      this.branchList = [];
      this.resetBrowser();
      this.loadHealth();
      this.loadBranches();
      this.loadLocks();
    }

    /** After signing out no project is known or on screen. */
    forgetProjects() {
      this.availableRepos = [];
      this.configuredRepos = [];
      this.selectedRepo = null;
      this.#selection++;
    }

    // ---- navigation ----------------------------------------------------------------------

    /** A project chosen in the sidebar also brings up My Work. */
    openProject(fullName) {
      this.selectProject(fullName);
      this.showWork();
    }

    showWork() {
      this.stopLogTimer();
      this.view = 'work';
    }

    showLocks() {
      this.stopLogTimer();
      this.view = 'locks';
      if (this.selectedRepo != null) this.loadLocks();
    }

    showLogs() {
      this.view = 'logs';
      this.startLogTimer();
    }

    // ---- add-project dialog --------------------------------------------------------------

    openAddDialog() {
      this.addError = null;
      this.addPath = '';
      this.addChoice = this.addOptions[0]?.full_name ?? '';
      this.addDialogOpen = true;
    }

    closeAddDialog() {
      this.addDialogOpen = false;
      this.addBusy = false;
      this.addError = null;
    }

    async browseForFolder() {
      try {
        const folder = await this.pickFolder();
        if (nonEmptyText(folder)) this.addPath = folder;
      } catch {
        // A failing picker leaves the field as typed.
      }
    }

    async submitAddProject() {
      const name = this.addChoice.trim();
      const folder = this.addPath.trim();
      if (!name) {
        this.addError = 'Choose a repository to set up.';
        return;
      }
      if (!folder) {
        this.addError = 'Choose the local folder where this project lives on your PC.';
        return;
      }
      this.addBusy = true;
      this.addError = null;
      try {
        try {
          await this.api.addRepo(name, folder);
        } catch (e) {
          this.addError = friendlyError(errorText(e));
          return;
        }
        await this.loadRepos();
        this.closeAddDialog();
        this.selectProject(name);
        this.showWork();
        this.pushToast(`${repoName(name)} is ready to use`, 'info');
      } finally {
        this.addBusy = false;
      }
    }
  };
