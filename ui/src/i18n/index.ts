export { catalogue, type MessageKey } from "./catalogue";
export { translate, type TranslateParams } from "./translate";
export { formatNumber, formatTwoDecimals } from "./numbers";
export { localClock, localDay, twoDigits } from "./dates";
