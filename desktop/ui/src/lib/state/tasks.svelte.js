// The tasks: the list from the service, the My Work pane of the project on screen (its working
// copy's health, branches, new tasks) and what a task card does (check out, release, revert,
// check in).

import { baseMissingText, blocksOnLocalChanges, describeFailure, errorText, plural, shortPath } from '../format.js';
import { asList } from './answers.js';
import { coalesce } from './coalesce.js';

export const tasks = (Base) =>
  class Tasks extends Base {
    allTasks = $state([]);
    tasksLoading = $state(false);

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
    // The last failure of a My Work action ({kind, message, detail}), until dismissed or redone.
    workProblem = $state(null);

    // Task cards.
    busyTaskId = $state(null);
    conflictsByTask = $state({});
    // Per task id, the last failure of its card's call ({kind, message, detail}): refusals ask the
    // user to act and are long, so they stay in the card until dismissed or the call goes through.
    cardProblems = $state({});
    revertConfirmKey = $state(null);
    checkinTaskId = $state(null);
    checkinMessage = $state('');

    repoTasks = $derived(
      this.selectedRepo == null ? [] : this.allTasks.filter((t) => t.repo === this.selectedRepo),
    );

    #tasksLoad = coalesce(() => this.#fetchTasks());
    #healthLoad = coalesce(() => this.#fetchHealth(), () => this.selectionId);
    #branchesLoad = coalesce(() => this.#fetchBranches(), () => this.selectionId);

    loadTasks() {
      return this.#tasksLoad();
    }

    loadHealth() {
      return this.#healthLoad();
    }

    loadBranches() {
      return this.#branchesLoad();
    }

    async #fetchTasks() {
      this.tasksLoading = true;
      try {
        this.allTasks = asList(await this.api.tasks());
      } catch {
        this.allTasks = [];
      } finally {
        this.tasksLoading = false;
      }
    }

    async #fetchHealth() {
      const repo = this.selectedRepo;
      if (repo == null) {
        this.healthInfo = null;
        return;
      }
      const stillSelected = this.selectionGuard();
      this.healthLoading = true;
      try {
        const health = await this.api.repoHealth(repo);
        if (stillSelected()) {
          this.healthInfo = health ?? null;
          this.noteHealthContact(health);
        }
      } catch {
        if (stillSelected()) this.healthInfo = null;
      } finally {
        this.healthLoading = false;
      }
    }

    async #fetchBranches() {
      const repo = this.selectedRepo;
      if (repo == null) {
        this.branchList = [];
        return;
      }
      const stillSelected = this.selectionGuard();
      let branches;
      try {
        branches = asList(await this.api.repoBranches(repo));
      } catch {
        branches = [];
      }
      if (stillSelected()) this.branchList = branches;
    }

    projectStatus(fullName) {
      const busy = this.allTasks.some(
        (t) => t.repo === fullName && t.state === 'Active' && asList(t.files).length > 0,
      );
      return busy ? 'active' : 'idle';
    }

    // ---- My Work actions -----------------------------------------------------------------

    async createTask() {
      const name = this.newTaskName.trim();
      const repo = this.selectedRepo;
      if (!name || repo == null) return;
      // A task on a base branch the server no longer has could never be checked in.
      const base = this.healthInfo?.base_missing;
      if (base) {
        this.workProblem = { kind: 'refusal', message: baseMissingText(base), detail: '' };
        return;
      }
      this.creatingTask = true;
      this.dirtyBlockShown = false;
      this.workProblem = null;
      try {
        let task;
        try {
          task = await this.api.newTask(repo, name);
        } catch (e) {
          const text = errorText(e);
          if (blocksOnLocalChanges(text, name)) this.dirtyBlockShown = true;
          else this.#workFailed(text);
          return;
        }
        this.noteServerReached();
        this.newTaskName = '';
        await Promise.all([this.loadTasks(), this.loadHealth(), this.loadBranches()]);
        this.pushToast(`Created “${task?.name}” on ${task?.branch}`, 'info');
      } finally {
        this.creatingTask = false;
      }
    }

    /**
     * Resets the working copy on screen to the server's base branch, the pane marked busy until
     * `after` has run; a reset that fails shows its error and skips `after`.
     */
    async #resetWorkingCopy(after) {
      const repo = this.selectedRepo;
      if (repo == null) return;
      this.resetting = true;
      try {
        try {
          await this.api.repoReset(repo);
        } catch (e) {
          this.#workFailed(errorText(e));
          return;
        }
        this.workProblem = null;
        await after();
      } finally {
        this.resetting = false;
      }
    }

    async discardAndCreate() {
      await this.#resetWorkingCopy(async () => {
        this.dirtyBlockShown = false;
        await Promise.all([this.loadHealth(), this.loadTasks()]);
        await this.createTask();
      });
    }

    async resetToClean() {
      await this.#resetWorkingCopy(async () => {
        this.resetConfirmOpen = false;
        this.dirtyBlockShown = false;
        this.pushToast('Reset to a clean copy from the server', 'unlock');
        await Promise.all([this.loadHealth(), this.loadTasks()]);
      });
    }

    async removeBranch(name) {
      const repo = this.selectedRepo;
      if (repo == null) return;
      this.deletingBranch = name;
      try {
        try {
          await this.api.deleteBranch(repo, name);
        } catch (e) {
          this.#workFailed(errorText(e));
          return;
        }
        this.workProblem = null;
        this.pushToast(`Deleted branch ${name}`, 'unlock');
        await Promise.all([this.loadBranches(), this.loadTasks(), this.loadHealth()]);
      } finally {
        this.deletingBranch = null;
      }
    }

    #workFailed(text) {
      const problem = describeFailure(text);
      this.noteFailure(problem);
      this.workProblem = problem;
    }

    dismissWorkProblem() {
      this.workProblem = null;
    }

    // ---- task card actions ---------------------------------------------------------------

    /** Runs one card call with the card marked busy; a failure stays in the card. */
    async #cardCall(task, call, onSuccess) {
      this.busyTaskId = task.id;
      try {
        let answer;
        try {
          answer = await call();
        } catch (e) {
          const problem = describeFailure(errorText(e));
          this.noteFailure(problem);
          this.cardProblems = { ...this.cardProblems, [task.id]: problem };
          return;
        }
        this.noteServerReached();
        this.dismissCardProblem(task.id);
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
          if (locked.length > 0)
            this.pushToast(`Checked out ${plural(locked.length, 'file')}`, 'lock');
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

    dismissCardProblem(taskId) {
      if (!Object.hasOwn(this.cardProblems, taskId)) return;
      const next = { ...this.cardProblems };
      delete next[taskId];
      this.cardProblems = next;
    }

    /** A merged task whose pull request left its last check-in out goes on as a new task. */
    async restartUnmergedTask(task) {
      await this.#cardCall(
        task,
        () => this.api.restartTask(task.id),
        async (answer) => {
          this.pushToast(`“${task.name}” goes on in ${answer?.branch} — check it in again`, 'info');
          await Promise.all([this.loadTasks(), this.loadHealth(), this.loadBranches()]);
        },
      );
    }

    /** Gives up every lock of a merged task whose work the merge left out. */
    async releaseUnmergedTask(task) {
      const paths = asList(task.files);
      await this.#cardCall(
        task,
        () => this.api.release(task.id, paths),
        async () => {
          this.pushToast(`Released ${plural(paths.length, 'file')} of “${task.name}”`, 'unlock');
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
          // The commit and the switch of branch change the copy's health as well.
          await Promise.all([this.loadTasks(), this.loadHealth(), this.loadBranches(), this.loadLocks()]);
        },
      );
    }
  };
