// A task card's file browser: the project's folders, opened one level at a time, and the file
// search.

import { errorText, friendlyError } from '../format.js';
import { asList } from './answers.js';

export const fileBrowser = (Base) =>
  class FileBrowser extends Base {
    browseOpen = $state(false);
    treeByDir = $state({});
    expandedDirs = $state({});
    treeLoadingByDir = $state({});
    treeError = $state(null);
    fileQuery = $state('');
    fileResults = $state([]);

    // Counts resets, so that a load can tell the browser it was started for has gone.
    #browser = 0;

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
  };
