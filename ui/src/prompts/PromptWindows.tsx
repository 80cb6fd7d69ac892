// The windows of the general questions: a text, a yes or no, and the
// choice for a folder that already holds a project. Each shows while its
// question is open in the store.
import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import { ModalWindow } from "../app/ModalWindow";
import { translate } from "../i18n";
import { AppStore, type PromptState } from "../store";

// A new question gets a fresh window, so its field starts from its own
// default.
const questionIds = new WeakMap<object, number>();
let nextQuestionId = 1;
export function questionId(question: object): number {
  let id = questionIds.get(question);
  if (id === undefined) {
    id = nextQuestionId++;
    questionIds.set(question, id);
  }
  return id;
}

export function PromptDialog() {
  const prompt = AppStore((state) => state.prompt);
  return prompt ? <PromptWindow key={questionId(prompt)} prompt={prompt} /> : null;
}

function PromptWindow({ prompt }: { prompt: PromptState }) {
  const [text, setText] = useState(prompt.defaultValue);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const answer = text.trim();
  const resolve = AppStore.getState().resolvePrompt;
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    resolve(answer === "" ? null : answer);
  };
  const footer = (
    <>
      <button type="button" aria-label="prompt-cancel" onClick={() => resolve(null)}>
        {translate("common.cancel")}
      </button>
      <button
        type="button"
        className="primary"
        aria-label="prompt-ok"
        disabled={answer === ""}
        onClick={() => resolve(answer)}
      >
        {translate("common.ok")}
      </button>
    </>
  );
  return (
    <ModalWindow dialog="prompt" label="prompt-dialog" title={prompt.title} className="prompt-window" footer={footer}>
      {prompt.message !== "" && <p className="prompt-message">{prompt.message}</p>}
      <input
        ref={field}
        type="text"
        className="prompt-input"
        aria-label="prompt-input"
        value={text}
        placeholder={prompt.placeholder}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
    </ModalWindow>
  );
}

export function ConfirmDialog() {
  const confirm = AppStore((state) => state.confirm);
  if (!confirm) return null;
  const resolve = AppStore.getState().resolveConfirm;
  const label = confirm.confirmLabel ?? translate(confirm.destructive ? "common.delete" : "common.ok");
  const footer = (
    <>
      <button type="button" aria-label="confirm-cancel" onClick={() => resolve(false)}>
        {translate("common.cancel")}
      </button>
      <button
        type="button"
        className={confirm.destructive ? "destructive" : "primary"}
        aria-label="confirm-ok"
        onClick={() => resolve(true)}
      >
        {label}
      </button>
    </>
  );
  return (
    <ModalWindow dialog="confirm" label="confirm-dialog" title={confirm.title} className="prompt-window" footer={footer}>
      <p className="prompt-message">{confirm.message}</p>
    </ModalWindow>
  );
}

export function ProjectExistsDialog() {
  const question = AppStore((state) => state.projectExistsPrompt);
  if (!question) return null;
  const resolve = AppStore.getState().resolveProjectExistsChoice;
  const footer = (
    <>
      <button type="button" aria-label="project-exists-cancel" onClick={() => resolve("cancel")}>
        {translate("common.cancel")}
      </button>
      <button type="button" aria-label="project-exists-open" onClick={() => resolve("open")}>
        {translate("projectExists.open")}
      </button>
      <button
        type="button"
        className="destructive"
        aria-label="project-exists-replace"
        onClick={() => resolve("replace")}
      >
        {translate("projectExists.replace")}
      </button>
    </>
  );
  return (
    <ModalWindow
      dialog="projectExists"
      label="project-exists-dialog"
      title={translate("projectExists.title")}
      className="prompt-window"
      footer={footer}
    >
      <p className="prompt-message">{translate("projectExists.message", { path: question.path })}</p>
    </ModalWindow>
  );
}
