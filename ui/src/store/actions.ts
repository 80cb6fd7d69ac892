// Every action of the store, by area.
import type { IngestActions } from "../ingest/actions";
import type { ManualMappingActions } from "../ingest/manualMapping";
import type { WindIngestActions } from "../ingest/windIngest";
import type { PromptActions } from "../prompts/actions";
import type { AnalysisOpenerActions } from "./analysisOpeners";
import type { DialogActions } from "./dialogs";
import type { LayerActions } from "./layers";
import type { LeakActions } from "./leak";
import type { WindActions } from "./wind";
import type { LateralActions } from "./lateral";
import type { TrackSegmentationActions } from "./trackSegmentation";
import type { PlumeActions } from "./plume";
import type { PrefsActions } from "./prefs";
import type { ProjectActions } from "./project";
import type { ShapeActions } from "./shapes";

export type AppActions = ProjectActions &
  LayerActions &
  ShapeActions &
  PrefsActions &
  DialogActions &
  PromptActions &
  LeakActions &
  WindActions &
  LateralActions &
  TrackSegmentationActions &
  PlumeActions &
  AnalysisOpenerActions &
  IngestActions &
  WindIngestActions &
  ManualMappingActions;
