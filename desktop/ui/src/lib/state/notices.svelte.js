// The toasts: short notices that go away on their own.

export const TOAST_MS = 5200;

export const notices = (Base) =>
  class Notices extends Base {
    toastList = $state([]);
    toastCounter = 0;

    pushToast(msg, kind = 'info') {
      const id = ++this.toastCounter;
      this.toastList.push({ id, msg, kind });
      setTimeout(() => this.dismissToast(id), TOAST_MS);
    }

    dismissToast(id) {
      this.toastList = this.toastList.filter((t) => t.id !== id);
    }
  };
