// The menu's "Move … to layer…" entry hands the layer to whoever opens the
// move-files dialog; that dialog's module sets itself here.
export type MoveFilesOpener = (layerId: number) => void;

let opener: MoveFilesOpener = () => {};

export function setMoveFilesOpener(next: MoveFilesOpener): void {
  opener = next;
}

export function openMoveFiles(layerId: number): void {
  opener(layerId);
}
