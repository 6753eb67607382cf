// The rich-text editor with its formatting toolbar.
import { EditorContent, useEditor, useEditorState, type Editor } from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import { Bold, Italic, List, ListOrdered, Quote, type LucideIcon } from "lucide-react";

export function useMailEditor(html: string): Editor {
  return useEditor({
    extensions: [
      StarterKit.configure({
        heading: false,
        code: false,
        codeBlock: false,
        horizontalRule: false,
        // Links of a quoted message stay links; a click in the editor never opens one.
        link: { openOnClick: false, autolink: true },
      }),
    ],
    content: html,
    immediatelyRender: true,
    shouldRerenderOnTransaction: false,
    editorProps: {
      attributes: {
        "aria-label": "Текст письма",
        "data-testid": "editor",
        class: "mail-editor min-h-full px-4 py-3 outline-none",
      },
    },
  })!;
}

type Format = "bold" | "italic" | "bulletList" | "orderedList" | "blockquote";

const FORMATS: { key: Format; label: string; icon: LucideIcon; keys: string; run: (e: Editor) => void }[] = [
  { key: "bold", label: "Жирный", icon: Bold, keys: "Ctrl+B", run: (e) => e.chain().focus().toggleBold().run() },
  { key: "italic", label: "Курсив", icon: Italic, keys: "Ctrl+I", run: (e) => e.chain().focus().toggleItalic().run() },
  { key: "bulletList", label: "Маркированный список", icon: List, keys: "Ctrl+Shift+8", run: (e) => e.chain().focus().toggleBulletList().run() },
  { key: "orderedList", label: "Нумерованный список", icon: ListOrdered, keys: "Ctrl+Shift+7", run: (e) => e.chain().focus().toggleOrderedList().run() },
  { key: "blockquote", label: "Цитата", icon: Quote, keys: "Ctrl+Shift+B", run: (e) => e.chain().focus().toggleBlockquote().run() },
];

function ToolButton(props: { label: string; keys: string; active: boolean; icon: LucideIcon; onClick: () => void; testId?: string }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      title={`${props.label} (${props.keys})`}
      aria-label={props.label}
      aria-pressed={props.active}
      // One tab stop less between the subject and the text; Ctrl+B and the others work from the keyboard.
      tabIndex={-1}
      data-testid={props.testId}
      // The editor keeps its selection while a button is pressed.
      onMouseDown={(e) => e.preventDefault()}
      onClick={props.onClick}
      className={`flex h-7 w-7 items-center justify-center rounded-md transition-colors ${
        props.active
          ? "bg-sky-100 text-sky-800 dark:bg-sky-500/20 dark:text-sky-200"
          : "text-slate-600 hover:bg-slate-100 hover:text-slate-900 dark:text-zinc-400 dark:hover:bg-zinc-700 dark:hover:text-zinc-100"
      }`}
    >
      <Icon size={15} strokeWidth={2.25} />
    </button>
  );
}

export function Toolbar({ editor }: { editor: Editor }) {
  const state = useEditorState({
    editor,
    selector: ({ editor: e }) => ({
      bold: e.isActive("bold"),
      italic: e.isActive("italic"),
      bulletList: e.isActive("bulletList"),
      orderedList: e.isActive("orderedList"),
      blockquote: e.isActive("blockquote"),
    }),
  });
  return (
    <div role="toolbar" aria-label="Форматирование" data-testid="format-toolbar" className="flex items-center gap-0.5 border-b border-slate-200 px-3 py-1 dark:border-zinc-700">
      {FORMATS.map((f) => (
        <ToolButton key={f.key} label={f.label} keys={f.keys} icon={f.icon} active={state[f.key]} testId={`format-${f.key}`} onClick={() => f.run(editor)} />
      ))}
    </div>
  );
}

export function EditorArea({ editor }: { editor: Editor }) {
  return <EditorContent editor={editor} className="min-h-0 flex-1 cursor-text overflow-y-auto" onClick={() => editor.isFocused || editor.commands.focus()} />;
}
