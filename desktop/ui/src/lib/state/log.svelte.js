// The service log pane: its text, reloaded every few seconds while the pane is shown.

import { errorText } from '../format.js';
import { coalesce } from './coalesce.js';

export const LOG_POLL_MS = 2500;

export const log = (Base) =>
  class Log extends Base {
    logText = $state('');
    logTimer = null;

    #logLoad = coalesce(() => this.#fetchLog());

    loadLogs() {
      return this.#logLoad();
    }

    async #fetchLog() {
      try {
        const answer = await this.api.logs();
        this.logText = answer?.log ?? '';
      } catch (e) {
        this.logText = `(couldn't load logs: ${errorText(e)})`;
      }
    }

    startLogTimer() {
      this.loadLogs();
      this.stopLogTimer();
      this.logTimer = setInterval(() => this.loadLogs(), LOG_POLL_MS);
    }

    stopLogTimer() {
      if (this.logTimer != null) clearInterval(this.logTimer);
      this.logTimer = null;
    }

    copyLog() {
      const clipboard = globalThis.navigator?.clipboard;
      if (!clipboard?.writeText) return;
      clipboard.writeText(this.logText).catch(() => {});
    }
  };
