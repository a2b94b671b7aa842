// The whole state of the page and everything that changes it. Components only read these fields
// and call these methods; every change goes to the service and comes back by reloading.

import { apiClient, pickProjectFolder } from './api.js';
import {
  blocksOnLocalChanges,
  errorText,
  friendlyError,
  plural,
  repoName,
  shortPath,
} from './format.js';

const asList = (value) => (Array.isArray(value) ? value : []);
const nonEmptyText = (value) => typeof value === 'string' && value !== '';

export const TOAST_MS = 5200;
export const LOG_POLL_MS = 2500;

export class Brindle {
  // Screen and session.
  phase = $state('loading');
  userName = $state('');
  serviceVersion = $state('');
  authError = $state(null);

  // Lists loaded from the service.
  availableRepos = $state([]);
  configuredRepos = $state([]);
  allTasks = $state([]);
  repoLocks = $state([]);
  tasksLoading = $state(false);
  locksLoading = $state(false);
  locksError = $state(null);

  // Navigation.
  view = $state('work');
  selectedRepo = $state(null);
  logText = $state('');

  // My Work pane.
  healthInfo = $state(null);
  healthLoading = $state(false);
  resetting = $state(false);
  resetConfirmOpen = $state(false);
  dirtyBlockShown = $state(false);
  branchList = $state([]);
  deletingBranch = $state(null);
  newTaskName = $state('');
  creatingTask = $state(false);

  // Task cards.
  busyTaskId = $state(null);
  conflictsByTask = $state({});
  revertConfirmKey = $state(null);
  browseOpen = $state(false);
  treeByDir = $state({});
  expandedDirs = $state({});
  treeLoadingByDir = $state({});
  treeError = $state(null);
  fileQuery = $state('');
  fileResults = $state([]);
  checkinTaskId = $state(null);
  checkinMessage = $state('');

  // Lock browser.
  lockQuery = $state('');

  // Add-project dialog.
  addDialogOpen = $state(false);
  addChoice = $state('');
  addPath = $state('');
  addBusy = $state(false);
  addError = $state(null);

  // Notices.
  toastList = $state([]);

  // Not drawn.
  toastCounter = 0;
  logTimer = null;
  closeEvents = null;
  // Answers are not tagged with what they were asked for; these counters let a load tell that
  // the project (or the file browser) it was started for is no longer the one on screen.
  #selection = 0;
  #browser = 0;
  #signIn = 0;

  selectedConfig = $derived(
    this.configuredRepos.find((r) => r.full_name === this.selectedRepo) ?? null,
  );
  repoTasks = $derived(
    this.selectedRepo == null ? [] : this.allTasks.filter((t) => t.repo === this.selectedRepo),
  );
  baseBranch = $derived(this.selectedConfig?.base_branch ?? 'main');
  addOptions = $derived.by(() => {
    const pushable = this.availableRepos.filter((r) => r?.permissions?.push === true);
    const base = pushable.length ? pushable : this.availableRepos;
    const configured = new Set(this.configuredRepos.map((r) => r.full_name));
    return base.filter((r) => !configured.has(r.full_name));
  });
  filteredLocks = $derived.by(() => {
    const needle = this.lockQuery.trim().toLowerCase();
    if (!needle) return this.repoLocks;
    return this.repoLocks.filter(
      (l) =>
        String(l.path ?? '').toLowerCase().includes(needle) ||
        String(l.owner ?? '').toLowerCase().includes(needle),
    );
  });

  constructor({ api = apiClient, pickFolder = pickProjectFolder } = {}) {
    this.api = api;
    this.pickFolder = pickFolder;
  }

  // ---- notices ---------------------------------------------------------------------------

  pushToast(msg, kind = 'info') {
    const id = ++this.toastCounter;
    this.toastList.push({ id, msg, kind });
    setTimeout(() => this.dismissToast(id), TOAST_MS);
  }

  dismissToast(id) {
    this.toastList = this.toastList.filter((t) => t.id !== id);
  }

  // ---- phases and sign-in ----------------------------------------------------------------

  async boot() {
    this.phase = 'loading';
    this.authError = null;
    let health;
    try {
      health = await this.api.health();
    } catch {
      this.phase = 'offline';
      return;
    }
    this.userName = health?.user ?? '';
    this.serviceVersion = health?.version ?? '';
    try {
      const status = await this.api.authStatus();
      if (status?.signed_in) {
        if (nonEmptyText(status.user)) this.userName = status.user;
        await this.enterReady();
      } else {
        this.phase = 'signin';
      }
    } catch (e) {
      this.authError = errorText(e);
      this.phase = 'signin';
    }
  }

  async enterReady() {
    this.phase = 'ready';
    await Promise.all([this.loadRepos(), this.loadTasks()]);
    if (this.selectedRepo == null && this.configuredRepos.length > 0) {
      this.selectProject(this.configuredRepos[0].full_name);
    }
    if (this.closeEvents) this.closeEvents();
    this.closeEvents = this.api.events((event) => this.onEvent(event));
  }

  async signIn() {
    // A newer sign-in makes the service end the older one, whose call then fails with
    // "sign-in was restarted"; only the latest attempt may move the page.
    const attempt = ++this.#signIn;
    this.authError = null;
    this.phase = 'authorizing';
    try {
      const answer = await this.api.authStart();
      if (attempt !== this.#signIn) return;
      if (nonEmptyText(answer?.user)) this.userName = answer.user;
      await this.enterReady();
    } catch (e) {
      if (attempt !== this.#signIn) return;
      this.authError = `Sign-in didn't finish: ${errorText(e)}`;
      this.phase = 'signin';
    }
  }

  cancelSignIn() {
    this.phase = 'signin';
  }

  async signOut() {
    try {
      await this.api.authSignout();
    } catch {
      // Signing out locally goes on regardless.
    }
    if (this.closeEvents) this.closeEvents();
    this.allTasks = [];
    this.repoLocks = [];
    this.availableRepos = [];
    this.configuredRepos = [];
    this.selectedRepo = null;
    this.#selection++;
    this.phase = 'signin';
  }

  destroy() {
    if (this.closeEvents) this.closeEvents();
    this.closeEvents = null;
    this.stopLogTimer();
  }

  // ---- loads -----------------------------------------------------------------------------

  async loadRepos() {
    try {
      const [available, configured] = await Promise.all([
        this.api.repos(),
        this.api.reposConfigured(),
      ]);
      this.availableRepos = asList(available);
      this.configuredRepos = asList(configured);
    } catch {
      // Both lists keep what they had.
    }
  }

  async loadTasks() {
    this.tasksLoading = true;
    try {
      this.allTasks = asList(await this.api.tasks());
    } catch {
      this.allTasks = [];
    } finally {
      this.tasksLoading = false;
    }
  }

  async loadLocks() {
    const repo = this.selectedRepo;
    if (repo == null) return;
    const selection = this.#selection;
    this.locksLoading = true;
    this.locksError = null;
    try {
      const locks = await this.api.locks(repo);
      if (selection === this.#selection) this.repoLocks = asList(locks);
    } catch (e) {
      if (selection === this.#selection) {
        this.locksError = friendlyError(errorText(e));
        this.repoLocks = [];
      }
    } finally {
      this.locksLoading = false;
    }
  }

  async loadLogs() {
    try {
      const answer = await this.api.logs();
      this.logText = answer?.log ?? '';
    } catch (e) {
      this.logText = `(couldn't load logs: ${errorText(e)})`;
    }
  }

  async loadHealth() {
    const repo = this.selectedRepo;
    if (repo == null) {
      this.healthInfo = null;
      return;
    }
    const selection = this.#selection;
    this.healthLoading = true;
    try {
      const health = await this.api.repoHealth(repo);
      if (selection === this.#selection) this.healthInfo = health ?? null;
    } catch {
      if (selection === this.#selection) this.healthInfo = null;
    } finally {
      this.healthLoading = false;
    }
  }

  async loadBranches() {
    const repo = this.selectedRepo;
    if (repo == null) {
      this.branchList = [];
      return;
    }
    const selection = this.#selection;
    let branches;
    try {
      branches = asList(await this.api.repoBranches(repo));
    } catch {
      branches = [];
    }
    if (selection === this.#selection) this.branchList = branches;
  }

  // ---- navigation ------------------------------------------------------------------------

  selectProject(fullName) {
    this.#selection++;
    this.selectedRepo = fullName;
    this.conflictsByTask = {};
    this.dirtyBlockShown = false;
    this.resetConfirmOpen = false;
    this.healthInfo = null;
    this.branchList = [];
    this.resetBrowser();
    this.loadHealth();
    this.loadBranches();
    this.loadLocks();
  }

  /** A project chosen in the sidebar also brings up My Work. */
  openProject(fullName) {
    this.selectProject(fullName);
    this.showWork();
  }

  stopLogTimer() {
    if (this.logTimer != null) clearInterval(this.logTimer);
    this.logTimer = null;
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
    this.loadLogs();
    this.stopLogTimer();
    this.logTimer = setInterval(() => this.loadLogs(), LOG_POLL_MS);
  }

  copyLog() {
    const clipboard = globalThis.navigator?.clipboard;
    if (!clipboard?.writeText) return;
    clipboard.writeText(this.logText).catch(() => {});
  }

  // ---- service events --------------------------------------------------------------------

  onEvent(event) {
    switch (event?.type) {
      case 'LockAcquired':
        this.pushToast(`${event.owner} locked ${shortPath(event.path)}`, 'lock');
        break;
      case 'LockReleased':
        this.pushToast(`${shortPath(event.path)} released`, 'unlock');
        break;
      case 'PrMerged':
        this.pushToast(`PR #${event.pr_number} merged — files unlocked`, 'merge');
        break;
      default:
        break;
    }
    this.loadTasks();
    if (this.view === 'locks' && this.selectedRepo != null) this.loadLocks();
  }

  // ---- derived facts ---------------------------------------------------------------------

  projectStatus(fullName) {
    const busy = this.allTasks.some(
      (t) => t.repo === fullName && t.state === 'Active' && asList(t.files).length > 0,
    );
    return busy ? 'active' : 'idle';
  }

  lockOwnerOf(path) {
    const lock = this.repoLocks.find((l) => l.path === path);
    return lock ? lock.owner : undefined;
  }

  isMine(path, task) {
    return asList(task?.files).includes(path) || this.lockOwnerOf(path) === this.userName;
  }

  isLockedByOther(path) {
    const owner = this.lockOwnerOf(path);
    return owner !== undefined && owner !== this.userName;
  }

  // ---- My Work actions -------------------------------------------------------------------

  async createTask() {
    const name = this.newTaskName.trim();
    const repo = this.selectedRepo;
    if (!name || repo == null) return;
    this.creatingTask = true;
    this.dirtyBlockShown = false;
    try {
      let task;
      try {
        task = await this.api.newTask(repo, name);
      } catch (e) {
        const text = errorText(e);
        if (blocksOnLocalChanges(text, name)) this.dirtyBlockShown = true;
        else this.pushToast(friendlyError(text), 'error');
        return;
      }
      this.newTaskName = '';
      await Promise.all([this.loadTasks(), this.loadHealth(), this.loadBranches()]);
      this.pushToast(`Created “${task?.name}” on ${task?.branch}`, 'info');
    } finally {
      this.creatingTask = false;
    }
  }

  /** Resets a working copy to the server's base branch; on failure shows the error and answers false. */
  async resetRepo(repo) {
    try {
      await this.api.repoReset(repo);
      return true;
    } catch (e) {
      this.pushToast(friendlyError(errorText(e)), 'error');
      return false;
    }
  }

  async discardAndCreate() {
    const repo = this.selectedRepo;
    if (repo == null) return;
    this.resetting = true;
    try {
      if (!(await this.resetRepo(repo))) return;
      this.dirtyBlockShown = false;
      await Promise.all([this.loadHealth(), this.loadTasks()]);
      await this.createTask();
    } finally {
      this.resetting = false;
    }
  }

  async resetToClean() {
    const repo = this.selectedRepo;
    if (repo == null) return;
    this.resetting = true;
    try {
      if (!(await this.resetRepo(repo))) return;
      this.resetConfirmOpen = false;
      this.dirtyBlockShown = false;
      this.pushToast('Reset to a clean copy from the server', 'unlock');
      await Promise.all([this.loadHealth(), this.loadTasks()]);
    } finally {
      this.resetting = false;
    }
  }

  async removeBranch(name) {
    const repo = this.selectedRepo;
    if (repo == null) return;
    this.deletingBranch = name;
    try {
      try {
        await this.api.deleteBranch(repo, name);
      } catch (e) {
        this.pushToast(friendlyError(errorText(e)), 'error');
        return;
      }
      this.pushToast(`Deleted branch ${name}`, 'unlock');
      await Promise.all([this.loadBranches(), this.loadTasks(), this.loadHealth()]);
    } finally {
      this.deletingBranch = null;
    }
  }

  // ---- task card actions -----------------------------------------------------------------

  /** Runs one card call with the card marked busy; a failure becomes an error notice. */
  async #cardCall(task, call, onSuccess) {
    this.busyTaskId = task.id;
    try {
      let answer;
      try {
        answer = await call();
      } catch (e) {
        this.pushToast(friendlyError(errorText(e)), 'error');
        return;
      }
      await onSuccess(answer);
    } finally {
      this.busyTaskId = null;
    }
  }

  #afterLockChange() {
    return Promise.all([this.loadTasks(), this.loadHealth(), this.loadLocks()]);
  }

  async checkoutPaths(task, paths) {
    const wanted = asList(paths)
      .map((p) => String(p).trim())
      .filter(Boolean);
    if (wanted.length === 0) return;
    await this.#cardCall(
      task,
      () => this.api.checkout(task.id, wanted),
      async (answer) => {
        const locked = asList(answer?.locked);
        const conflicts = asList(answer?.conflicts);
        this.conflictsByTask = { ...this.conflictsByTask, [task.id]: conflicts };
        if (locked.length > 0) this.pushToast(`Checked out ${plural(locked.length, 'file')}`, 'lock');
        if (conflicts.length > 0) {
          const n = conflicts.length;
          this.pushToast(`${n} file${n === 1 ? ' is' : 's are'} already locked`, 'error');
        }
        await this.#afterLockChange();
      },
    );
  }

  async releaseFile(task, path) {
    await this.#cardCall(
      task,
      () => this.api.release(task.id, [path]),
      async () => {
        this.pushToast(`Released ${shortPath(path)}`, 'unlock');
        await this.#afterLockChange();
      },
    );
  }

  async revertFile(task, path) {
    this.revertConfirmKey = null;
    await this.#cardCall(
      task,
      () => this.api.revert(task.id, [path]),
      async () => {
        this.pushToast(`Reverted ${shortPath(path)} to the remote version`, 'unlock');
        await this.#afterLockChange();
      },
    );
  }

  dismissConflicts(taskId) {
    const next = { ...this.conflictsByTask };
    delete next[taskId];
    this.conflictsByTask = next;
  }

  toggleCheckin(task) {
    if (this.checkinTaskId === task.id) {
      this.checkinTaskId = null;
      this.checkinMessage = '';
    } else {
      this.checkinTaskId = task.id;
      this.checkinMessage = `Brindle check-in: ${task.name}`;
    }
  }

  async submitCheckin(task) {
    const message = this.checkinMessage.trim() || `Brindle check-in: ${task.name}`;
    await this.#cardCall(
      task,
      () => this.api.checkin(task.id, message),
      async (answer) => {
        this.pushToast(`Opened PR #${answer?.pr_number} for “${task.name}”`, 'merge');
        this.checkinTaskId = null;
        await this.loadTasks();
      },
    );
  }

  // ---- file browser ----------------------------------------------------------------------

  resetBrowser() {
    this.#browser++;
    this.browseOpen = false;
    this.treeByDir = {};
    this.expandedDirs = {};
    this.treeLoadingByDir = {};
    this.treeError = null;
    this.fileQuery = '';
    this.fileResults = [];
  }

  toggleBrowse() {
    this.browseOpen = !this.browseOpen;
    if (this.browseOpen && !Object.hasOwn(this.treeByDir, '')) this.loadTreeDir('');
  }

  toggleDir(path) {
    if (this.expandedDirs[path]) {
      const next = { ...this.expandedDirs };
      delete next[path];
      this.expandedDirs = next;
      return;
    }
    this.expandedDirs = { ...this.expandedDirs, [path]: true };
    if (!Object.hasOwn(this.treeByDir, path)) this.loadTreeDir(path);
  }

  async loadTreeDir(dir) {
    const repo = this.selectedRepo;
    if (repo == null) return;
    const browser = this.#browser;
    this.treeLoadingByDir = { ...this.treeLoadingByDir, [dir]: true };
    this.treeError = null;
    try {
      const entries = asList(await this.api.repoTree(repo, dir));
      if (browser === this.#browser) this.treeByDir = { ...this.treeByDir, [dir]: entries };
    } catch (e) {
      if (browser === this.#browser) this.treeError = friendlyError(errorText(e));
    } finally {
      // A browser reset since the start already dropped this flag with its map.
      if (browser === this.#browser) {
        const next = { ...this.treeLoadingByDir };
        delete next[dir];
        this.treeLoadingByDir = next;
      }
    }
  }

  async runFileSearch() {
    const repo = this.selectedRepo;
    const query = this.fileQuery;
    if (repo == null || !query.trim()) {
      this.fileResults = [];
      return;
    }
    const browser = this.#browser;
    let results;
    try {
      results = asList(await this.api.repoFiles(repo, query));
    } catch {
      results = [];
    }
    // Answers come back in any order: keep only the one for the filter still on screen.
    if (browser === this.#browser && query === this.fileQuery) this.fileResults = results;
  }

  // ---- add-project dialog ----------------------------------------------------------------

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
}
