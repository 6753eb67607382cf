// Labels of the filter rules and the texts made from them.
import type { Rule } from "../../lib/types";

export const FIELD_LABELS: Record<string, string> = { from: "Отправитель", subject: "Тема", to: "Кому" };
export const ACTION_LABELS: Record<string, string> = {
  move: "Переместить в",
  read: "Отметить прочитанным",
  star: "В избранное",
  delete: "Удалить",
};
export const TARGET_LABELS: Record<string, string> = { archive: "Архив", spam: "Спам", trash: "Корзина" };

// A key without a label is shown as stored.
const label = (table: Record<string, string>, key: string) => table[key] ?? key;

export const ruleName = (field: string, value: string) => `${label(FIELD_LABELS, field)} содержит «${value}»`;

export function actionText(action: string, arg: string | null): string {
  if (action === "move") return `Переместить в «${label(TARGET_LABELS, arg ?? "")}»`;
  return label(ACTION_LABELS, action);
}

export const ruleText = (r: Pick<Rule, "field" | "value" | "action" | "actionArg">) => `${ruleName(r.field, r.value)} → ${actionText(r.action, r.actionArg)}`;

export function newRuleArgs(field: string, text: string, action: string, target: string) {
  const value = text.trim();
  return { name: ruleName(field, value), field, value, action, actionArg: action === "move" ? target : null };
}
