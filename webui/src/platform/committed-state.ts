// State that callbacks can read and change synchronously. Long-running page work (imports,
// rescans, dialogs) applies its changes to the newest value, so work that runs side by side
// never loses another's changes, and a change can be read back at once.

import { useCallback, useMemo, useRef, useState } from "react";

/** Reading and changing the newest value; the same object for the life of the component. */
export interface Store<T> {
  /** The newest value, also between a commit and the next render. */
  current(): T;
  commit(change: (current: T) => T): T;
}

export interface Committed<T> extends Store<T> {
  value: T;
  /** The stable part, for effects and long-running work. */
  store: Store<T>;
}

export function useCommittedState<T>(initial: () => T): Committed<T> {
  const [value, setValue] = useState(initial);
  const ref = useRef<T>(value);
  const current = useCallback(() => ref.current, []);
  const commit = useCallback((change: (current: T) => T) => {
    const next = change(ref.current);
    if (next !== ref.current) {
      ref.current = next;
      setValue(next);
    }
    return next;
  }, []);
  const store = useMemo(() => ({ current, commit }), [current, commit]);
  return { value, current, commit, store };
}
