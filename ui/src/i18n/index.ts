export { catalogue, type MessageKey } from "./catalogue";
export { translate, type TranslateParams } from "./translate";
export { formatNumber } from "./numbers";
