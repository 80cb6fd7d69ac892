// Release notes in their small Markdown subset, made into elements: "## "
// and "### " headings, "- " list items, paragraphs, and "**" bold spans
// inside items and paragraphs. The text is never parsed as markup.
import type { ReactNode } from "react";

function withBold(text: string): ReactNode[] {
  return text.split("**").map((piece, index) => (index % 2 === 1 ? <strong key={index}>{piece}</strong> : piece));
}

export function renderNotes(notes: string): ReactNode[] {
  const blocks: ReactNode[] = [];
  let items: string[] = [];
  const closeList = () => {
    if (items.length === 0) return;
    blocks.push(
      <ul key={blocks.length}>
        {items.map((item, index) => (
          <li key={index}>{withBold(item)}</li>
        ))}
      </ul>,
    );
    items = [];
  };
  for (const raw of notes.split("\n")) {
    const line = raw.trim();
    if (line.startsWith("- ")) {
      items.push(line.slice(2));
      continue;
    }
    closeList();
    if (line.startsWith("## ")) blocks.push(<h3 key={blocks.length}>{line.slice(3)}</h3>);
    else if (line.startsWith("### ")) blocks.push(<h4 key={blocks.length}>{line.slice(4)}</h4>);
    else if (line !== "") blocks.push(<p key={blocks.length}>{withBold(line)}</p>);
  }
  closeList();
  return blocks;
}
