// The whole state of the page and everything that changes it. Components only read these fields
// and call these methods; every change goes to the service and comes back by reloading.
//
// It is one object built from one module per concern under state/, each adding its fields and
// methods. The concerns reach one another through `this`, by the names the components use:
//   notices       the toasts
//   connection    start-up, sign-in and sign-out, the service's events
//   projects      the project lists, the project on screen, navigation, the add-project dialog
//   tasks         the tasks, the My Work pane, the task cards' actions
//   fileBrowser   a task card's folders and file search
//   locks         the locks of the project on screen, and who holds a file
//   log           the service log pane

import { apiClient, pickProjectFolder } from './api.js';
import { connection } from './state/connection.svelte.js';
import { fileBrowser } from './state/file-browser.svelte.js';
import { locks } from './state/locks.svelte.js';
import { log } from './state/log.svelte.js';
import { notices } from './state/notices.svelte.js';
import { projects } from './state/projects.svelte.js';
import { tasks } from './state/tasks.svelte.js';

const concerns = [notices, connection, projects, tasks, fileBrowser, locks, log];

export class Brindle extends concerns.reduce((Base, add) => add(Base), class {}) {
  constructor({ api = apiClient, pickFolder = pickProjectFolder } = {}) {
    super();
    this.api = this.watchSession(api);
    this.pickFolder = pickFolder;
  }
}
