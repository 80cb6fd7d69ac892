// The message catalogue as a whole: its keys, its placeholders, its
// typography and the texts that other places quote word for word.
import { describe, expect, it } from "vitest";
import { catalogue } from "../../src/i18n";

// The catalogue's own keys, by namespace.
const keysByNamespace: Record<string, string> = {
  common: "ok cancel close apply delete rename",
  sensorTypeDialog: "title question detected",
  moveFilesDialog:
    "titleSingular titlePlural from unknownLayer destination createNewLayer newNamePlaceholder newLayerName noCandidates moving move",
  tosGate: "loadError title declineQuit accept",
  onboarding:
    "title step back next done welcomeIntro welcomeBullet1 welcomeBullet2 welcomeBullet3 welcomeBullet4 sensorsTitle sensorFalcon sensorFalconG2 sensorSensorX",
  appSettingsDialog:
    "title hint eulaLabel eulaAccepted eulaNotAccepted eulaReset onboardingLabel onboardingSeen onboardingNotSeen onboardingReset resetDone",
  boundaryColorPicker: "triggerTitle",
  plumeColorPicker: "triggerTitle",
  windColorPicker: "triggerTitle",
  shapeEditToolbar:
    "placingLeaksIn done leaksHint addPlume addPolygon shapeNounPlume shapeNounPolygon editingLayer drawingHint selectHint",
  progressModal: "elapsed success cancelled operationFailed",
  windEstimationDialog:
    "title description caveatLabel caveatBody sourceLayerLabel pickSensorPlaceholder outputNameLabel outputNamePlaceholder speedCorrectionLabel advancedExpanded advancedCollapsed windowStepLabel diversityGateLabel minAltitudeLabel minGroundSpeedLabel minTiltLabel running run",
  windIngestOptionsDialog:
    "title fileCountSingular fileCountPlural intro clipLabel moveToCenterLabel moveToCenterHint sensorLayerLabel pickSensorPlaceholder noSensorLayersHint averageLabel averageHint running run",
  lateralCorrectionDialog:
    "title description sourceLayerLabel pickSensorPlaceholder outputNameLabel outputNamePlaceholder skipInvalidLabel skipInvalidOn skipInvalidOff resultCorrected resultSkipped resultMeanShift resultMax running run",
  qcDialog:
    "title description sourceLayerLabel pickSensorPlaceholder pointSourceNote running run exportPdf exporting statusGood statusWarning statusSkipped na unknown headerLayer headerModel headerType headerGenerated headerDataUtc headerDataLocal headerOverall verdictGood verdictWarnings statRecords statFrequency statRange fieldObservation fieldReference",
  leakDetectionDialog:
    "title hint sourceLayerLabel pickSensorLayer windLayerLabel windNone boundaryLayerLabel boundaryNone outputNameLabel outputNamePlaceholder thresholdLabel epsLabel advancedExpanded advancedCollapsed minSamplesLabel windSkipLabel dClampLabel coneWidthLabel secondaryMaxDistanceLabel secondaryMaxFractionLabel spatialPrecisionBufferLabel running run",
  plumeDialog:
    "title hint sourceLayerLabel pickSensorLayer pointSourceBlocked windLayerLabel pickWindLayer plumeLayerLabel pickPlumeLayer nPlanesLabel nPlanesDefault bufferLabel bufferDefault running run",
  trackSegmentationDialog:
    "title hintIntro hintAnd hintIn hintOutro sourceLayerLabel pickSensorLayer outputNameLabel outputNamePlaceholder starting running run",
  manualMappingWizard:
    "title introBefore introAfter latitudeLabel longitudeLabel dateLabel timeLabel primaryValueLabel windSpeedLabel windDirectionLabel heightLabel saveAsTemplateLegend templateNameLabel templateNamePlaceholder matchRegexLabel noneOption ingest",
  mcpSettingsDialog:
    "title hint portRangeError enabledLabel runningOn portFallback enabledNotRunning disabled portLabel bearerTokenLabel hide show copied copy regenerate clientConfigLabel copySnippet",
  topMenu:
    "project projectTooltip newProject openProject recent noRecentProjects closeProject needsSensorLayer needsWindLayer needsPlumesLayer sensor addSensorTooltip qc qcTooltip boundaries addBoundariesTooltip lateral lateralTooltip estWind estWindTooltip wind addWindTooltip lines linesTooltip leaks leaksTooltip plume addPlumeTooltip flowRate flowRateTooltip settings settingsTooltip applicationSettings mcpServer requestSupport requestSupportTooltip",
  supportReportDialog:
    "title intro nameLabel namePlaceholder emailLabel emailPlaceholder subjectLabel subjectPlaceholder messageLabel messagePlaceholder logsNote includeScreenshot includeDatabase create sentTitle sent sentWithKey failedTitle failedAskSave saveZip savedTitle savedEmailNote",
  layersPanel:
    "kindSensor kindWind kindBoundaries kindPlumes kindLeaks layers refreshTooltip newLayer noLayersYet colorBy palette rainbow blackhot renameLayerTitle renameLayerMessage deleteLayerTitle deleteLayerMessage zoomToLayer addFiles exportToCsv exportToKml placeLeaks editShapes moveFilesToLayer moveFilesToLayerPlural deleteFilesTitle deleteFilesMessage deleteFilesMessagePlural deleteFilesButton deleteFilesButtonPlural loading noFilesYet noPlumesYet plumeName plumeStatMedian plumeStatMean plumeStatSpread unavailable hideLabels showLabels sensorAnnotationDisabled boundaryAnnotationDisabled showFluxPlanes",
  layerStyleControls: "stroke width size pixels meters radius range noValues opacity",
  landing:
    "title newProject openProject recent newProjectExplainTitle newProjectExplainMessage chooseFolder addDataTitle addDataMessage addDataConfirm",
  projectExists: "title message open replace",
  projectTooNew: "title message checkUpdates toastKind noUpdate checkFailed",
  useHoverHint: "windHeader windRose windRoseUnit maxOf flowRateMean flowRateSpread",
  storeModel:
    "attrMethane attrAltTtf attrAltitudeBarometric colorBlack colorBlue colorRed colorGreen colorOrange colorPurple colorCyan colorPink colorYellow sensorTdlas sensorSniffer",
  jobs: "oneFile manyFiles fileProgress verbIngesting verbImporting creatingProject openingProject loadingLayerInfo preparingMapTiles deletingLayer downloadingUpdate exportingLayer buildingSupportReport submittingSupport deletingFiles movingFiles runningLeakDetection runningLateralCorrection detectingSurveyLines computingPlumeFlowRate estimatingWind runningQc",
  store:
    "sourceLayerGone enterNewLayerName noTemplateMatched mixedSensors ambiguousTemplates promptDefaultTitle confirmDefaultTitle windNoTimestamps windNoSpatialData windNoTemplateMatched windNoWindTemplate",
  createLayerFlow:
    "kindSensor kindWind kindBoundaries kindPlumes kindLeaks namePrefixSensor namePrefixWind namePrefixBoundary namePrefixPlume namePrefixLeaks newLayerTitle newLayerMessage newLayerPlaceholder csvFilter kmlFilter addBoundaryTitle addBoundaryMessage",
  update: "availableTitle availableMessage downloadNow skip downloadedMessage downloadedHint openFileLocation",
};

// Keys that later work adds beyond the catalogue's own set, each row with
// the issue that added it and the placeholders its text may hold.
interface AddedKey {
  key: string;
  issue: number;
  placeholders: string[];
}
const addedKeys: AddedKey[] = [
  { key: "analysisForm.layerWithRows", issue: 36, placeholders: [] },
  { key: "store.windNoRowsClipped", issue: 44, placeholders: [] },
  { key: "store.windNoRows", issue: 44, placeholders: [] },
  { key: "analysisForm.layerWithSamples", issue: 47, placeholders: [] },
  { key: "supportReportDialog.zipFilter", issue: 55, placeholders: [] },
  { key: "store.windSavedBefore", issue: 65, placeholders: ["names"] },
  { key: "store.windRecordedWithoutRows", issue: 79, placeholders: ["names"] },
];

const placeholderNames = [
  "count", "max", "n", "total", "label", "value", "name", "shapeNoun", "port", "pct", "min", "verb", "kind", "current",
  "time", "rows", "skipped", "mean", "addr", "key", "error", "num", "path", "fileName", "index", "list", "version", "dir",
];

const ownKeys = Object.entries(keysByNamespace).flatMap(([namespace, names]) =>
  names.split(" ").map((name) => `${namespace}.${name}`),
);
const texts = catalogue as Readonly<Record<string, string>>;
const placeholdersOf = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((match) => match[1]);
const supportAddress = process.env.KORV_SUPPORT_ADDRESS ?? "support@ostrel.com";

describe("catalogue", () => {
  it("holds exactly its own keys, namespace by namespace, and the added ones", () => {
    expect(ownKeys).toHaveLength(432);
    expect(Object.keys(keysByNamespace)).toHaveLength(33);
    const namespaceOf = (key: string) => key.slice(0, key.indexOf("."));
    const countBy = (keys: string[]) =>
      keys.reduce<Record<string, number>>((counts, key) => ({ ...counts, [namespaceOf(key)]: (counts[namespaceOf(key)] ?? 0) + 1 }), {});
    const expected = [...ownKeys, ...addedKeys.map((row) => row.key)];
    expect(countBy(Object.keys(catalogue))).toStrictEqual(countBy(expected));
    expect(Object.keys(catalogue).sort()).toStrictEqual(expected.sort());
  });

  it("over its own keys: 44 texts with placeholders and 56 ellipses", () => {
    const own = ownKeys.map((key) => texts[key]);
    expect(own.filter((text) => placeholdersOf(text).length > 0)).toHaveLength(44);
    expect(own.join("").split("…").length - 1).toBe(56);
    expect(new Set(own.flatMap(placeholdersOf))).toStrictEqual(new Set(placeholderNames));
  });

  it("over every key: known placeholders, no three dots, line breaks in one text only", () => {
    const allowed = new Set([...placeholderNames, ...addedKeys.flatMap((row) => row.placeholders)]);
    for (const [key, text] of Object.entries(texts)) {
      expect(placeholdersOf(text).filter((name) => !allowed.has(name)), key).toStrictEqual([]);
      expect(text, key).not.toContain("...");
      expect(text.includes("\n"), key).toBe(key === "supportReportDialog.failedAskSave");
    }
    expect(texts["supportReportDialog.failedAskSave"].match(/\n+/g)).toStrictEqual(["\n\n"]);
  });

  it.each([
    ["common.ok", "OK"],
    ["onboarding.title", "Welcome to Korvel"],
    ["onboarding.step", "{current} of {total}"],
    ["appSettingsDialog.resetDone", "Done — restart to see it again."],
    ["moveFilesDialog.titleSingular", "Move {n} file to layer"],
    ["moveFilesDialog.titlePlural", "Move {n} files to layer"],
    ["progressModal.elapsed", "{time} elapsed"],
    ["jobs.oneFile", "{verb} 1 file…"],
    ["jobs.manyFiles", "{verb} {total} files…"],
    ["jobs.fileProgress", "{fileName} ({index}/{total})"],
    ["jobs.verbIngesting", "Ingesting"],
    ["lateralCorrectionDialog.resultCorrected", "Corrected {rows} rows"],
    ["leakDetectionDialog.outputNamePlaceholder", "<source>_leaks_<threshold>"],
    ["leakDetectionDialog.windNone", "— none (skip wind correction) —"],
    ["layersPanel.plumeStatSpread", " · spread {pct}% ({min}–{max})"],
    ["layersPanel.sensorAnnotationDisabled", "Point labels are available for layers with fewer than {max} points"],
    ["layersPanel.deleteLayerMessage", "Delete layer '{name}'? This removes all rows in the layer."],
    ["storeModel.attrAltTtf", "ALT:Altitude (TTF)"],
    ["storeModel.sensorTdlas", "Column measurement (TDLAS)"],
    ["storeModel.sensorSniffer", "Point source (Sniffer)"],
    [
      "store.mixedSensors",
      "The selected files come from different sensors ({list}). A layer can hold data from one sensor only — load each sensor into its own layer.",
    ],
    ["store.ambiguousTemplates", "{count} templates match this file; picker UI lands later."],
    ["useHoverHint.windRose", "rose · {n} windows"],
    [
      "projectTooNew.message",
      "This project was last saved by a newer version of Korvel. Opening it with this version could damage its data, so it stays closed. Update the app to work with this project.",
    ],
    ["update.availableMessage", "Dear Friend! A new version ({version}) is available. Here is what's new:"],
    [
      "supportReportDialog.failedAskSave",
      `We couldn't send your support request: {error}\n\nWould you like to save the diagnostics as a ZIP to email to ${supportAddress} instead?`,
    ],
    ["supportReportDialog.savedEmailNote", `The diagnostics package was saved. Please email it to ${supportAddress}.`],
    ["mcpSettingsDialog.portRangeError", 'port must be an integer between 1 and 65535 (got "{port}")'],
  ])("%s", (key, text) => {
    expect(texts[key]).toBe(text);
  });
});
