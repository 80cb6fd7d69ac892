// The layers panel as a test reads it on the page.
import type { Locator, Page } from "playwright-core";

export const labelled = (page: Page, label: string): Locator => page.locator(`[aria-label="${label}"]`);

// The layer's file list as shown, opened when it is not: one "name rows"
// text per file.
export async function shownFiles(page: Page, layerId: number): Promise<string[]> {
  const list = labelled(page, `files-${layerId}`);
  if ((await list.count()) === 0) await labelled(page, `expand-${layerId}`).click();
  await list.waitFor();
  return list
    .locator(".layer-file")
    .evaluateAll((rows) =>
      rows.map((row) => `${row.querySelector(".layer-file-name")?.textContent} ${row.querySelector(".layer-count")?.textContent}`),
    );
}
