// The one Node API the tests read files with (the page's own types know no Node).
declare module "node:fs" {
  export function readFileSync(path: URL, encoding: "utf8"): string;
}
