// A slot's own cover picture: set from a dialog, a drop or an image-only import, removed by
// the revert button or by moving the key frame.

import { updateSlot, type EditorState } from "./editor-state";

export function assignCoverPhoto(state: EditorState, slotId: string, path: string, url: string): EditorState {
  return updateSlot(state, slotId, (clip) => ({ ...clip, coverPhotoPath: path, coverPhotoUrl: url }));
}

export function clearCoverPhoto(state: EditorState, slotId: string): EditorState {
  return updateSlot(state, slotId, ({ coverPhotoPath: _path, coverPhotoUrl: _url, ...clip }) => clip);
}
