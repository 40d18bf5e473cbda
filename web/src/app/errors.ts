// Errors raised inside the interface are logged with where they arose; the interface carries on.

export function reportError(error: unknown, where: string): void {
  console.error(`Interface error in ${where}:`, error);
}

/** Catches what component boundaries cannot: event handlers and asynchronous work. */
export function installErrorHandler(target: Window): void {
  target.addEventListener('error', (event) => {
    event.preventDefault();
    reportError(event.error ?? event.message, 'an event handler');
  });
  target.addEventListener('unhandledrejection', (event) => {
    event.preventDefault();
    reportError(event.reason, 'asynchronous work');
  });
}
