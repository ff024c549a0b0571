// Media elements the page has finished with. A <video> taken out of the document keeps its
// player (decoder threads, buffers, a sound output) until the garbage collector finds it, and
// the desktop shell's web view runs out of them after a few replaced clips: new elements then
// never load and the page stops answering. So an element that leaves the document gives its
// player back at once.

/** Stops the element and lets its player go; the element stays usable for a new source. */
export function releaseMedia(element: HTMLMediaElement): void {
  try {
    element.pause();
    element.removeAttribute("src");
    element.load();
  } catch {
    // An element that cannot load has nothing to let go of.
  }
}

/**
 * For a ref callback: returns the clean-up that releases the element once it has really left
 * the document (a re-render that keeps it calls the clean-up too, and must not stop it).
 */
export function releaseWhenDetached(element: HTMLMediaElement): () => void {
  return () => {
    queueMicrotask(() => {
      if (!element.isConnected) releaseMedia(element);
    });
  };
}
