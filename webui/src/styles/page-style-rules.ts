// For the page tests only: the page's style sheets as parsed rules, what they declare for an
// element in the cascade's order, and the animations they run. Reads the files from disk, so it
// runs under the test runner (jsdom's CSS parser), never in the page.

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

export interface PageRule {
  /** One selector of the rule's list. */
  selector: string;
  style: CSSStyleDeclaration;
  /** The media query around the rule, or null. */
  media: string | null;
  file: string;
  order: number;
}

const sourceRoot = path.resolve(__dirname, "..");
// The sheets the page's entry imports come first, in its order; the components' own follow.
const entrySheets = ["styles/app.css", "styles/editor.css", "styles/export.css", "styles/timeline.css"];

function cssFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return cssFiles(full);
    return entry.name.endsWith(".css") ? [path.relative(sourceRoot, full)] : [];
  });
}

/** The selectors of a list, split at its top-level commas. */
export function selectorsOf(list: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i += 1) {
    const c = list[i];
    if (c === "(") depth += 1;
    else if (c === ")") depth -= 1;
    else if (c === "," && depth === 0) {
      parts.push(list.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(list.slice(start));
  return parts.map((p) => p.trim().replace(/\s+/g, " ")).filter(Boolean);
}

/** The style rules of CSS texts, parsed by the document's own parser. */
export function rulesOf(sheets: Array<{ file: string; text: string }>): PageRule[] {
  const rules: PageRule[] = [];
  for (const { file, text } of sheets) {
    const element = document.createElement("style");
    element.textContent = text;
    document.head.appendChild(element);
    const walk = (list: CSSRuleList, media: string | null) => {
      for (const rule of Array.from(list)) {
        if (rule.type === CSSRule.MEDIA_RULE) {
          walk((rule as CSSMediaRule).cssRules, (rule as CSSMediaRule).media.mediaText);
        } else if (rule.type === CSSRule.STYLE_RULE) {
          const style = (rule as CSSStyleRule).style;
          for (const selector of selectorsOf((rule as CSSStyleRule).selectorText)) rules.push({ selector, style, media, file, order: rules.length });
        }
      }
    };
    walk(element.sheet!.cssRules, null);
    element.remove();
  }
  return rules;
}

/** Every rule of the page's style sheets (every .css file of the page's sources). */
export function pageRules(): PageRule[] {
  const files = [...entrySheets, ...cssFiles(sourceRoot).filter((f) => !entrySheets.includes(f)).sort()];
  return rulesOf(files.map((file) => ({ file, text: readFileSync(path.join(sourceRoot, file), "utf8") })));
}

export interface Animation {
  name: string;
  duration: string;
  timing: string;
  iterations: string;
}

const timingWords = /^(linear|ease|ease-in|ease-out|ease-in-out|step-start|step-end|steps\(.*\)|cubic-bezier\(.*\)|linear\(.*\))$/;
const otherWords = /^(normal|reverse|alternate|alternate-reverse|forwards|backwards|both|running|paused)$/;

/** The parts of one `animation` shorthand. */
function shorthand(value: string): Animation {
  const parts: Animation = { name: "none", duration: "0s", timing: "ease", iterations: "1" };
  const tokens = value.match(/[^\s(]+(\([^)]*\))?/g) ?? [];
  let times = 0;
  for (const token of tokens) {
    if (/^-?[\d.]+m?s$/.test(token)) {
      if (times === 0) parts.duration = token;
      times += 1;
    } else if (timingWords.test(token)) parts.timing = token;
    else if (token === "infinite" || /^[\d.]+$/.test(token)) parts.iterations = token;
    else if (!otherWords.test(token)) parts.name = token;
  }
  return parts;
}

const longhands: Record<string, keyof Animation> = {
  "animation-name": "name",
  "animation-duration": "duration",
  "animation-timing-function": "timing",
  "animation-iteration-count": "iterations",
};

/** What one rule declares of the animation: each part it sets, with its priority. */
function declaredAnimation(style: CSSStyleDeclaration): Partial<Record<keyof Animation, { value: string; important: boolean }>> {
  const declared: Partial<Record<keyof Animation, { value: string; important: boolean }>> = {};
  const whole = style.getPropertyValue("animation");
  if (whole) {
    const important = style.getPropertyPriority("animation") === "important";
    for (const [key, value] of Object.entries(shorthand(whole))) declared[key as keyof Animation] = { value, important };
  }
  for (const [property, key] of Object.entries(longhands)) {
    const value = style.getPropertyValue(property);
    if (value) declared[key] = { value, important: style.getPropertyPriority(property) === "important" };
  }
  return declared;
}

/** The animation a rule itself sets, or null when it sets none of its parts. */
export function animationOf(style: CSSStyleDeclaration): Animation | null {
  const declared = declaredAnimation(style);
  if (!Object.keys(declared).length) return null;
  return { ...shorthand(""), ...Object.fromEntries(Object.entries(declared).map(([k, d]) => [k, d!.value])) };
}

/** (ids, classes, types) of one selector, enough for the page's selectors. */
function specificity(selector: string): [number, number, number] {
  const plain = selector.replace(/::?[\w-]+\((.*?)\)/g, ":x").replace(/"[^"]*"/g, "");
  const ids = (plain.match(/#[\w-]+/g) ?? []).length;
  const classes = (plain.match(/\.[\w-]+|\[[^\]]*\]|(?<!:):[\w-]+/g) ?? []).length;
  const types = (plain.match(/(^|[\s>+~])[a-z][\w-]*/gi) ?? []).length + (plain.match(/::[\w-]+/g) ?? []).length;
  return [ids, classes, types];
}

export interface Conditions {
  /** The class on <html> where the web view composites on the processor. */
  onProcessor?: boolean;
  reducedMotion?: boolean;
  /** The element's ::after, ::before, or the element itself. */
  pseudo?: "::after" | "::before";
}

function applies(rule: PageRule, element: Element, given: Conditions): boolean {
  if (rule.media && !(given.reducedMotion && /prefers-reduced-motion:\s*reduce/.test(rule.media))) return false;
  const pseudo = /::?(after|before)$/.exec(rule.selector)?.[0]?.replace(/^:?:/, "::");
  if ((pseudo ?? null) !== (given.pseudo ?? null)) return false;
  try {
    return element.matches(rule.selector.replace(/::?(after|before)$/, "") || "*");
  } catch {
    return false;
  }
}

// Winner first: important, then specificity, then the later rule.
function ranked(rule: PageRule, important: boolean): number[] {
  return [important ? 1 : 0, ...specificity(rule.selector), rule.order];
}
function later(a: number[], b: number[]): boolean {
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

/**
 * What the cascade gives `element` for a property (its animation's parts through `animation`
 * and its longhands) under the given conditions. The element is put under <html> carrying the
 * class where the web view composites on the processor, as the page's entry does.
 */
export function cascade(rules: PageRule[], element: Element, given: Conditions = {}): { animation: Animation; get: (property: string) => string } {
  const root = document.documentElement;
  const had = root.classList.contains("composited-on-processor");
  root.classList.toggle("composited-on-processor", Boolean(given.onProcessor));
  try {
    const matching = rules.filter((rule) => applies(rule, element, given));
    const animation = shorthand("");
    const ranks: Partial<Record<keyof Animation, number[]>> = {};
    for (const rule of matching) {
      for (const [key, d] of Object.entries(declaredAnimation(rule.style))) {
        const rank = ranked(rule, d!.important);
        const k = key as keyof Animation;
        if (!ranks[k] || later(rank, ranks[k]!)) {
          ranks[k] = rank;
          animation[k] = d!.value;
        }
      }
    }
    const values = new Map<string, { value: string; rank: number[] }>();
    for (const rule of matching) {
      for (const property of Array.from(rule.style)) {
        const rank = ranked(rule, rule.style.getPropertyPriority(property) === "important");
        const best = values.get(property);
        if (!best || later(rank, best.rank)) values.set(property, { value: rule.style.getPropertyValue(property), rank });
      }
    }
    return { animation, get: (property) => values.get(property)?.value ?? "" };
  } finally {
    root.classList.toggle("composited-on-processor", had);
  }
}

/**
 * The selectors whose animation runs endlessly and un-stepped (composited with every display
 * frame) with nothing under the class where the web view composites on the processor that
 * steps it or stills it.
 */
export function unsteppedWhereOnProcessor(rules: PageRule[]): string[] {
  const moves = (a: Animation | null) => a && a.name !== "none" && a.iterations === "infinite" && !/^steps\(|^step-/.test(a.timing);
  const stepsOrStill = (style: CSSStyleDeclaration) => {
    const declared = declaredAnimation(style);
    return declared.name?.value === "none" || /^steps\(|^step-/.test(declared.timing?.value ?? "");
  };
  return rules
    .filter((rule) => !rule.media?.includes("prefers-reduced-motion") && !rule.selector.startsWith(".composited-on-processor "))
    .filter((rule) => moves(animationOf(rule.style)))
    .filter((rule) => !rules.some((other) => other.selector === `.composited-on-processor ${rule.selector}` && stepsOrStill(other.style)))
    .map((rule) => rule.selector);
}
