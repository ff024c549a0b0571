// jsdom has no pointer events: a test that presses with the pointer imports this for its side
// effect. The page reads the pointer id, the primary flag, the button and the position.
if (typeof globalThis.PointerEvent !== "function") {
  class TestPointerEvent extends MouseEvent {
    readonly pointerId: number;
    readonly isPrimary: boolean;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
      this.isPrimary = init.isPrimary ?? true;
    }
  }
  globalThis.PointerEvent = TestPointerEvent as unknown as typeof PointerEvent;
}
