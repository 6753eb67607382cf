// How the parts that float over the panes stack, lowest first. The bars that tell of sending and of an
// update may stay for hours, so the composer, menus and dialogs, which the user opened to act, stand
// above them; a toast answers what was just done and stands above everything.
export const LAYER = {
  updateBanner: "z-30",
  bars: "z-[35]",
  composer: "z-[37]",
  menu: "z-40",
  dialog: "z-40",
  toast: "z-50",
} as const;
