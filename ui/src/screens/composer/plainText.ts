// The text form of the editor's document, as the plain-text part of a message. Paragraphs are
// separated by one empty line and a line break is a line feed, so textToParagraphs of the result gives
// the same paragraphs back; list items keep their markers, one per line; quoted blocks carry "> ".
export interface DocNode {
  type?: string;
  text?: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
}

const PARAGRAPH_GAP = "\n\n";

function inline(node: DocNode): string {
  if (node.type === "text") return node.text ?? "";
  if (node.type === "hardBreak") return "\n";
  return (node.content ?? []).map(inline).join("");
}

const indent = (text: string, first: string, rest: string) =>
  text
    .split("\n")
    .map((line, i) => (i === 0 ? first : line === "" ? "" : rest) + line)
    .join("\n");

function blocks(nodes: DocNode[] | undefined): string {
  return (nodes ?? []).map(block).join(PARAGRAPH_GAP);
}

function block(node: DocNode): string {
  switch (node.type) {
    case "bulletList":
      return (node.content ?? []).map((item) => indent(blocks(item.content), "- ", "  ")).join("\n");
    case "orderedList": {
      const start = typeof node.attrs?.start === "number" ? node.attrs.start : 1;
      return (node.content ?? [])
        .map((item, i) => {
          const marker = `${start + i}. `;
          return indent(blocks(item.content), marker, " ".repeat(marker.length));
        })
        .join("\n");
    }
    case "blockquote":
      return blocks(node.content)
        .split("\n")
        .map((line) => (line === "" ? ">" : `> ${line}`))
        .join("\n");
    case "paragraph":
    case "heading":
      return inline(node);
    default:
      return node.content?.some((c) => c.type === "text" || c.type === "hardBreak") ? inline(node) : blocks(node.content);
  }
}

// The text blocks of the document outside its quotes, each as text.
export function blocksOutsideQuotes(doc: DocNode): string[] {
  return (doc.content ?? []).filter((n) => n.type !== "blockquote").map(block);
}

// What the user wrote: the text outside quotes, without the blocks the composer opened with (a reply's
// intro line, a forward's header, the signature).
export function writtenText(doc: DocNode, given: ReadonlySet<string>): string {
  return blocksOutsideQuotes(doc)
    .filter((b) => !given.has(b))
    .join(PARAGRAPH_GAP);
}

// Empty paragraphs at the end (the editor keeps one after a list or a quote) are no text.
export function docToText(doc: DocNode): string {
  return blocks(doc.content).replace(/\n+$/, "");
}
