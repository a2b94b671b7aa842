// Reaching the service, signing in and out, and the service's event socket.

import { errorText, serverOf, SESSION_ENDED, shortPath, SIGNED_OUT } from '../format.js';
import { nonEmptyText } from './answers.js';

// Calls whose failure says nothing about the Gitea sign-in: the service's own health, and the
// sign-in routes, whose failures the sign-in card shows as they are.
const SESSION_NEUTRAL = new Set(['health', 'authStatus', 'authStart', 'authSignout', 'events']);

const SIGN_IN_URL_ASKS = 20;
const SIGN_IN_URL_PAUSE_MS = 250;

export const connection = (Base) =>
  class Connection extends Base {
    phase = $state('loading');
    userName = $state('');
    serviceVersion = $state('');
    authError = $state(null);
    // The Gitea server as last heard of: {server, detail} while it cannot be reached (the
    // service answers without it), null while it can or nothing says otherwise.
    serverDown = $state(null);
    // The address of the server's approval page while a sign-in waits, for when no tab opened.
    signInUrl = $state('');
    signInUrlCopied = $state(false);

    closeEvents = null;
    #signIn = 0;
    #sessionCheck = null;

    /**
     * The service client with the Gitea sign-in watched: when the service refuses a call as
     * unauthorised while the page is ready, the page asks whether the user is still signed in. If
     * not (the server ended the session, and the service forgot it), the page goes to the sign-in
     * card saying so, and the call fails with that sentence instead of the service's text.
     */
    watchSession(api) {
      const watched = { ...api };
      for (const [name, call] of Object.entries(api)) {
        if (typeof call !== 'function' || SESSION_NEUTRAL.has(name)) continue;
        watched[name] = async (...args) => {
          try {
            return await call(...args);
          } catch (e) {
            throw await this.#sessionGone(e, api);
          }
        };
      }
      return watched;
    }

    async #sessionGone(e, api) {
      if (e?.status !== 401 || this.phase !== 'ready') return e;
      // Calls refused together ask once.
      this.#sessionCheck ??= api
        .authStatus()
        .catch(() => null)
        .finally(() => {
          this.#sessionCheck = null;
        });
      const status = await this.#sessionCheck;
      // Still signed in (a refusal of the account's rights), or the service not answering: the
      // call's own failure stands.
      if (status?.signed_in !== false) return e;
      const reason = status.session_ended === true ? SESSION_ENDED : SIGNED_OUT;
      if (this.phase === 'ready') {
        this.#leaveForSignIn();
        this.authError = reason;
      }
      return new Error(reason);
    }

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
          if (status?.session_ended === true) this.authError = SESSION_ENDED;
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
      this.signInUrl = '';
      this.signInUrlCopied = false;
      const started = this.api.authStart();
      this.#learnSignInUrl(attempt);
      try {
        const answer = await started;
        if (attempt !== this.#signIn) return;
        if (nonEmptyText(answer?.user)) this.userName = answer.user;
        await this.enterReady();
      } catch (e) {
        if (attempt !== this.#signIn) return;
        this.authError = `Sign-in didn't finish: ${errorText(e)}`;
        this.phase = 'signin';
      }
    }

    /**
     * Asks the service for the approval page's address of the sign-in just started: it has it as
     * soon as it listens for the browser's return, a moment after the start. A few asks at most.
     */
    async #learnSignInUrl(attempt) {
      for (let ask = 0; ask < SIGN_IN_URL_ASKS; ask++) {
        if (ask > 0) await new Promise((r) => setTimeout(r, SIGN_IN_URL_PAUSE_MS));
        if (attempt !== this.#signIn || this.phase !== 'authorizing') return;
        let status;
        try {
          status = await this.api.authStatus();
        } catch {
          return;
        }
        if (attempt !== this.#signIn) return;
        if (nonEmptyText(status?.sign_in_url)) {
          this.signInUrl = status.sign_in_url;
          return;
        }
      }
    }

    copySignInUrl() {
      const clipboard = globalThis.navigator?.clipboard;
      if (!clipboard?.writeText || !this.signInUrl) return;
      clipboard.writeText(this.signInUrl).then(
        () => (this.signInUrlCopied = true),
        () => {},
      );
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
      this.#leaveForSignIn();
    }

    #leaveForSignIn() {
      if (this.closeEvents) this.closeEvents();
      this.serverDown = null;
      this.allTasks = [];
      this.repoLocks = [];
      this.forgetProjects();
      this.phase = 'signin';
    }

    /** A failure ({kind, server, detail} of describeFailure) that may say the server is away. */
    noteFailure(problem) {
      if (problem?.kind !== 'unreachable') return;
      this.serverDown = { server: problem.server ?? '', detail: problem.detail ?? '' };
    }

    /** A call that needed the Gitea server went through. */
    noteServerReached() {
      this.serverDown = null;
    }

    /** The service's own word, in a project's health, on its last contact with the server. */
    noteHealthContact(health) {
      const away = health?.server_unreachable;
      if (away && typeof away === 'object') {
        // The service names the project's clone address; the words are about the server, as
        // they are when a failed call names it.
        const named = typeof away.server === 'string' ? away.server : '';
        this.serverDown = {
          server: serverOf(named) || named,
          detail: typeof away.detail === 'string' ? away.detail : '',
        };
      }
    }

    /** "Try again" of the offline banner: every list that needs the server, asked anew. */
    async retryServer() {
      await Promise.all([this.loadRepos(), this.loadHealth(), this.loadLocks(), this.loadTasks()]);
    }

    destroy() {
      if (this.closeEvents) this.closeEvents();
      this.closeEvents = null;
      this.stopLogTimer();
    }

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
        case 'WorkNotMerged':
          this.pushToast(
            `PR #${event.pr_number} was merged without your last check-in — your files stay checked out`,
            'error',
          );
          break;
        default:
          break;
      }
      this.loadTasks();
      if (this.view === 'locks' && this.selectedRepo != null) this.loadLocks();
    }
  };
