// The locks of the project on screen: the lock browser's list and filter, and who holds a file.

import { describeFailure, errorText, searchKey } from '../format.js';
import { sameUser } from '../users.js';
import { asList } from './answers.js';
import { coalesce } from './coalesce.js';

export const locks = (Base) =>
  class Locks extends Base {
    repoLocks = $state([]);
    locksLoading = $state(false);
    locksError = $state(null);
    // The raw text behind locksError, when it says more than the plain words.
    locksErrorDetail = $state('');
    lockQuery = $state('');

    filteredLocks = $derived.by(() => {
      const needle = searchKey(this.lockQuery.trim());
      if (!needle) return this.repoLocks;
      return this.repoLocks.filter(
        (l) => searchKey(l.path).includes(needle) || searchKey(l.owner).includes(needle),
      );
    });

    #locksLoad = coalesce(() => this.#fetchLocks(), () => this.selectionId);

    loadLocks() {
      return this.#locksLoad();
    }

    async #fetchLocks() {
      const repo = this.selectedRepo;
      if (repo == null) return;
      const stillSelected = this.selectionGuard();
      this.locksLoading = true;
      this.locksError = null;
      this.locksErrorDetail = '';
      try {
        const locks = await this.api.locks(repo);
        if (stillSelected()) this.repoLocks = asList(locks);
        this.noteServerReached();
      } catch (e) {
        const problem = describeFailure(errorText(e));
        this.noteFailure(problem);
        if (stillSelected()) {
          this.locksError = problem.message;
          this.locksErrorDetail = problem.detail;
          this.repoLocks = [];
        }
      } finally {
        this.locksLoading = false;
      }
    }

    lockOwnerOf(path) {
      const lock = this.repoLocks.find((l) => l.path === path);
      return lock ? lock.owner : undefined;
    }

    isMine(path, task) {
      const owner = this.lockOwnerOf(path);
      return asList(task?.files).includes(path) || (owner !== undefined && sameUser(owner, this.userName));
    }

    isLockedByOther(path) {
      const owner = this.lockOwnerOf(path);
      return owner !== undefined && !sameUser(owner, this.userName);
    }
  };
