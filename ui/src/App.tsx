import { useEffect, useState } from "react";
import { failureKind, invoke } from "./bridge";

type Probe = { state: "pending" } | { state: "value" | "error" | "text"; detail: string };

export default function App() {
  const [probe, setProbe] = useState<Probe>({ state: "pending" });

  useEffect(() => {
    invoke("settings_get").then(
      (v) => setProbe({ state: "value", detail: JSON.stringify(v) }),
      (e) => {
        const kind = failureKind(e);
        setProbe({ state: kind, detail: kind === "error" ? `${e.code}: ${e.message}` : String(e) });
      },
    );
  }, []);

  return (
    <main className="flex h-screen flex-col items-center justify-center gap-4 bg-slate-50 text-slate-900">
      <h1 className="text-4xl font-semibold tracking-tight">Astel</h1>
      <p data-testid="bridge-probe" data-kind={probe.state} className="max-w-xl text-center text-sm text-slate-500">
        {probe.state === "pending" ? "…" : `settings_get → ${probe.state}: ${probe.detail}`}
      </p>
    </main>
  );
}
