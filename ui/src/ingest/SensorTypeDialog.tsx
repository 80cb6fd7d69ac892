// The question which kind of sensor produced the files about to be loaded,
// with the template the files matched and its sensor's picture when known.
import { useState } from "react";
import type { SensorType } from "../api";
import { ModalWindow } from "../app/ModalWindow";
import { translate } from "../i18n";
import { questionId } from "../prompts";
import { AppStore, SENSOR_TYPES, type SensorTypePromptState } from "../store";
import { sensorPhotoFor } from "./kinds";

export function SensorTypeDialog() {
  const prompt = AppStore((state) => state.sensorTypePrompt);
  // A fresh window per question, so the choice starts from its default.
  return prompt ? <SensorTypeWindow key={questionId(prompt)} prompt={prompt} /> : null;
}

function SensorTypeWindow({ prompt }: { prompt: SensorTypePromptState }) {
  const [choice, setChoice] = useState(prompt.defaultValue);
  const resolve = AppStore.getState().resolveSensorType;
  const detected = prompt.detectedName;
  const picture = detected === null ? null : sensorPhotoFor(detected);
  const footer = (
    <>
      <button type="button" aria-label="sensor-type-cancel" onClick={() => resolve(null)}>
        {translate("common.cancel")}
      </button>
      <button
        type="button"
        className="primary"
        aria-label="sensor-type-ok"
        onClick={() => resolve(choice as SensorType)}
      >
        {translate("common.ok")}
      </button>
    </>
  );
  return (
    <ModalWindow
      dialog="sensorType"
      label="sensor-type-dialog"
      title={translate("sensorTypeDialog.title")}
      className={picture === null ? "prompt-window" : "prompt-window sensor-type-window"}
      footer={footer}
    >
      <div className="sensor-type-body">
        <div className="sensor-type-choice">
          <p className="prompt-message">{translate("sensorTypeDialog.question")}</p>
          {detected !== null && (
            <p className="prompt-message" aria-label="sensor-type-detected">
              {translate("sensorTypeDialog.detected")}
              <b>{detected}</b>
            </p>
          )}
          {SENSOR_TYPES.map((type) => (
            <label key={type.value} className="sensor-type-option">
              <input
                type="radio"
                name="sensor-type"
                aria-label={`sensor-type-${type.value}`}
                value={type.value}
                checked={choice === type.value}
                onChange={() => setChoice(type.value)}
              />
              {type.label}
            </label>
          ))}
        </div>
        {picture !== null && detected !== null && <img className="sensor-type-picture" src={picture} alt={detected} />}
      </div>
    </ModalWindow>
  );
}
