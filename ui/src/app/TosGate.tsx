// Every start passes the terms of service: while they are not accepted the
// terms window covers the page, whose content is already loaded behind it.
// When the status cannot be asked the gate lets the user in.
import { type ReactNode, useState } from "react";
import * as api from "../api";
import { translate } from "../i18n";
import { ModalWindow } from "./ModalWindow";
import { useAnswer } from "./useAnswer";

type GateState = "checking" | "blocked" | "accepted";

export function TosGate({ children }: { children: (accepted: boolean) => ReactNode }) {
  const [state, setState] = useState<GateState>("checking");
  useAnswer(
    api.tosStatus,
    (status) => setState(status.accepted ? "accepted" : "blocked"),
    () => setState("accepted"),
  );
  return (
    <>
      {children(state === "accepted")}
      {state === "blocked" && <TosWindow onAccepted={() => setState("accepted")} />}
    </>
  );
}

// The terms' HTML; null while it is asked for, false when it failed.
function useTermsText(): string | null | false {
  const [html, setHtml] = useState<string | null | false>(null);
  useAnswer(api.tosText, setHtml, () => setHtml(false));
  return html;
}

function TosWindow({ onAccepted }: { onAccepted: () => void }) {
  const html = useTermsText();
  const title = translate("tosGate.title");
  // A refused acceptance keeps the window; the rejection is left to the
  // page's unhandled-rejection log on purpose.
  const accept = () => void api.tosAccept().then(onAccepted);
  const footer = (
    <>
      <button type="button" aria-label="tos-decline" onClick={() => void api.exitProcess(0)}>
        {translate("tosGate.declineQuit")}
      </button>
      <button type="button" className="primary" aria-label="tos-accept" onClick={accept}>
        {translate("tosGate.accept")}
      </button>
    </>
  );
  return (
    <ModalWindow dialog="tos" label="tos-dialog" title={title} className="tos-window" footer={footer}>
      {html === false && <p className="tos-error">{translate("tosGate.loadError")}</p>}
      {typeof html === "string" && <iframe className="tos-frame" sandbox="" srcDoc={html} title={title} />}
    </ModalWindow>
  );
}
