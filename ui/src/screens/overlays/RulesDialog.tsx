// "Правила фильтрации": the rules applied to new inbox mail, and the form that adds one.
import { Trash2 } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../../host";
import type { Rule } from "../../lib/types";
import { Modal, buttonClass, inputClass } from "./Modal";
import { ACTION_LABELS, FIELD_LABELS, TARGET_LABELS, newRuleArgs, ruleText } from "./rules";

const selectClass =
  "h-8 rounded-md border border-slate-300 bg-white px-2 text-[13px] text-slate-800 outline-none focus:border-sky-500 focus:ring-2 focus:ring-sky-500/25 dark:border-zinc-600 dark:bg-zinc-900 dark:text-zinc-100";

function Options({ table }: { table: Record<string, string> }) {
  return (
    <>
      {Object.entries(table).map(([k, v]) => (
        <option key={k} value={k}>
          {v}
        </option>
      ))}
    </>
  );
}

export function RulesDialog({ onClose }: { onClose: () => void }) {
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [field, setField] = useState("from");
  const [text, setText] = useState("");
  const [action, setAction] = useState("move");
  const [target, setTarget] = useState("archive");
  const [adding, setAdding] = useState(false);

  const reload = useCallback(async () => {
    try {
      const list = await invoke<Rule[]>("rules_list");
      setRules(Array.isArray(list) ? list : []);
    } catch {
      setRules([]);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Failures here are silent: the list stays as it was.
  const run = async (cmd: string, args: Record<string, unknown>) => {
    try {
      await invoke(cmd, args);
      await reload();
    } catch {
      // as above
    }
  };

  const add = async () => {
    if (text.trim() === "" || adding) return;
    setAdding(true);
    try {
      await invoke("rules_add", newRuleArgs(field, text, action, target));
      setText("");
      await reload();
    } catch {
      // as above
    } finally {
      setAdding(false);
    }
  };

  return (
    <Modal
      title="Правила фильтрации"
      onClose={onClose}
      testId="dialog-rules"
      width="w-[620px]"
      closeOnBackdrop={false}
      footer={<span className="mr-auto text-[12px] text-slate-500 dark:text-zinc-400">Правила применяются к новым входящим письмам при синхронизации.</span>}
    >
      <div className="space-y-4">
        {rules !== null && rules.length === 0 && (
          <p data-testid="rules-empty" className="rounded-lg border border-dashed border-slate-300 px-4 py-6 text-center text-[13px] text-slate-500 dark:border-zinc-600 dark:text-zinc-400">
            Правил пока нет. Добавьте первое ниже.
          </p>
        )}
        {rules !== null && rules.length > 0 && (
          <ul data-testid="rules" className="divide-y divide-slate-100 rounded-lg border border-slate-200 dark:divide-zinc-700 dark:border-zinc-700">
            {rules.map((r) => (
              <li key={r.id} data-testid="rule" data-enabled={r.enabled} className="group flex items-center gap-3 px-3 py-2">
                <input
                  type="checkbox"
                  checked={r.enabled}
                  title={r.enabled ? "Включено" : "Выключено"}
                  aria-label={r.enabled ? "Включено" : "Выключено"}
                  onChange={(e) => void run("rules_set_enabled", { id: r.id, enabled: e.target.checked })}
                  className="h-4 w-4 shrink-0 accent-sky-600"
                />
                <span
                  data-testid="rule-text"
                  className={`min-w-0 flex-1 text-[13px] ${r.enabled ? "text-slate-800 dark:text-zinc-100" : "text-muted line-through"}`}
                >
                  {ruleText(r)}
                </span>
                <button
                  type="button"
                  title="Удалить правило"
                  aria-label="Удалить правило"
                  onClick={() => void run("rules_delete", { id: r.id })}
                  className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-slate-400 hover:bg-red-50 hover:text-red-600 dark:hover:bg-red-500/10 dark:hover:text-red-400"
                >
                  <Trash2 size={15} />
                </button>
              </li>
            ))}
          </ul>
        )}

        <form
          data-testid="rule-form"
          className="space-y-2 rounded-lg bg-slate-50 p-3 text-[13px] text-slate-600 dark:bg-zinc-900/60 dark:text-zinc-300"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <div className="flex items-center gap-2">
            <span className="w-8 shrink-0">Если</span>
            <select aria-label="Поле" data-testid="rule-field" className={selectClass} value={field} onChange={(e) => setField(e.target.value)}>
              <Options table={FIELD_LABELS} />
            </select>
            <span>содержит</span>
            <input
              data-autofocus
              aria-label="текст"
              data-testid="rule-value"
              placeholder="текст"
              className={`${inputClass} h-8 min-w-0 flex-1`}
              value={text}
              onChange={(e) => setText(e.target.value)}
            />
          </div>
          <div className="flex items-center gap-2">
            <span className="w-8 shrink-0">то</span>
            <select aria-label="Действие" data-testid="rule-action" className={selectClass} value={action} onChange={(e) => setAction(e.target.value)}>
              <Options table={ACTION_LABELS} />
            </select>
            {action === "move" && (
              <select aria-label="Папка" data-testid="rule-target" className={selectClass} value={target} onChange={(e) => setTarget(e.target.value)}>
                <Options table={TARGET_LABELS} />
              </select>
            )}
            <button type="submit" data-testid="rule-add" className={`${buttonClass.primary} ml-auto`} disabled={text.trim() === "" || adding}>
              Добавить
            </button>
          </div>
        </form>
      </div>
    </Modal>
  );
}
