// The page's language and the locale its numbers, times and names are written and sorted in: the
// language chosen in the settings, else the browser's first language the app speaks, else
// English. Chosen once per load; a new choice reloads the page.
export type Language = 'en' | 'de';
export type LanguageSetting = 'system' | Language;
export const languages: readonly Language[] = ['en', 'de'];

const key = 'quorbel4-language';

export function savedLanguage(): LanguageSetting {
  try {
    const value = globalThis.localStorage?.getItem(key);
    return value === 'en' || value === 'de' ? value : 'system';
  } catch {
    return 'system';
  }
}

export function saveLanguage(setting: LanguageSetting): void {
  try {
    if (setting === 'system') localStorage.removeItem(key);
    else localStorage.setItem(key, setting);
  } catch {
    // private mode: the choice lasts for this page only
  }
}

// The first of the browser's languages ("de-AT", "en-US") that the app speaks.
export function browserLanguage(preferred: readonly string[]): Language {
  for (const tag of preferred) {
    const base = tag.toLowerCase().split('-')[0];
    if ((languages as readonly string[]).includes(base)) return base as Language;
  }
  return 'en';
}

const preferred = (): readonly string[] =>
  typeof navigator === 'undefined' ? [] : navigator.languages?.length ? navigator.languages : [navigator.language];

export const language: Language = ((): Language => {
  const saved = savedLanguage();
  return saved === 'system' ? browserLanguage(preferred()) : saved;
})();

// The browser's own region where it speaks the chosen language ("de-AT"), else the language.
export const locale: string = preferred().find((tag) => tag.toLowerCase().split('-')[0] === language) ?? language;

const numberFormats = new Map<number, Intl.NumberFormat>();

export function formatNumber(value: number, digits = 0): string {
  let format = numberFormats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    numberFormats.set(digits, format);
  }
  return format.format(value);
}

// "45 %", with the number in the locale's digits; a fraction of 0 to 1.
export const formatPercent = (fraction: number): string => `${formatNumber(Math.round(fraction * 100))} %`;
export const formatCelsius = (degrees: number): string => `${formatNumber(degrees, 1)} °C`;
export const formatTime = (time: Date | number): string => new Date(time).toLocaleTimeString(locale, { hour12: false });
export const formatDateTime = (time: Date | number): string =>
  new Date(time).toLocaleString(locale, { dateStyle: 'short', timeStyle: 'short', hour12: false });

const collator = new Intl.Collator(locale, { numeric: true, sensitivity: 'base' });

// The order people read names in: "panel 2" before "panel 10", case and accents aside.
export const naturalCompare = (a: string, b: string): number => collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
