// The frame's own state: network status and on-screen keyboard.

export class FrameState {
  isOnline = $state(navigator.onLine);
  isKeyboardVisible = $state(false);

  get isOffline(): boolean {
    return !this.isOnline;
  }

  /** Follows the web view's online and offline events; returns the removal. */
  watchNetwork(target: Window): () => void {
    const online = () => (this.isOnline = true);
    const offline = () => (this.isOnline = false);
    target.addEventListener('online', online);
    target.addEventListener('offline', offline);
    return () => {
      target.removeEventListener('online', online);
      target.removeEventListener('offline', offline);
    };
  }

  /** Hosts with on-screen keyboards announce them; the bottom bar steps aside meanwhile. */
  watchKeyboard(target: Window, doc: Document): () => void {
    const setVisible = (visible: boolean) => () => {
      this.isKeyboardVisible = visible;
      const bar = doc.querySelector<HTMLElement>('[data-bottom-nav]');
      if (bar) bar.style.display = visible ? 'none' : '';
    };
    const events: [string, () => void][] = [
      ['keyboardWillShow', setVisible(true)],
      ['keyboardDidShow', setVisible(true)],
      ['keyboardWillHide', setVisible(false)],
      ['keyboardDidHide', setVisible(false)],
    ];
    for (const [name, handler] of events) target.addEventListener(name, handler);
    return () => {
      for (const [name, handler] of events) target.removeEventListener(name, handler);
    };
  }
}

/** Every change of view starts at the top. */
export function resetScroll(target: Window, doc: Document): void {
  target.scrollTo(0, 0);
  doc.documentElement.scrollTop = 0;
  doc.body.scrollTop = 0;
}
