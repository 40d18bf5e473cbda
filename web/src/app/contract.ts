// The bridge contract: each store the core puts on the bridge, the fields of its state as the
// page sees them, and its actions with the argument kinds the core checks. The mirrors and
// `call` are typed from it; a test compares its names and kinds with the core's own registry,
// and the end-to-end tests check every state and result the core sends against its types
// (`ContractShapes`).
//
// Adding a store is one block in `contract` below, named as the core names it:
//
//   PeopleStore: {
//     fields: { people: field<Person[]>(), peopleCount: field<number>() },
//     actions: {
//       deletePerson: action('string'),                       // the core's argument kinds
//       loadPeople: action().returns<Person[]>(),             // what the result holds
//       set: action('string', 'any').takes<FieldEdit<...>>(), // narrower than the kinds
//     },
//   },
//
// Kinds are those the core checks ("string", "number", "integer", "boolean", "object",
// "array", "any"), with "?" for an argument that may be left out or null.

/** How the core checks an argument; a trailing "?" marks one that may be left out or null. */
export type ArgKind = 'string' | 'number' | 'integer' | 'boolean' | 'object' | 'array' | 'any';
export type ArgSpec = ArgKind | `${ArgKind}?`;

declare const phantom: unique symbol;

/** A state field; its value type exists for the compiler only. */
export interface Field<T> {
  readonly [phantom]?: T;
}

/** An action: the argument kinds at run time, the parameter and result types for the compiler. */
export interface Action<P extends readonly unknown[], R> {
  readonly args: readonly ArgSpec[];
  readonly [phantom]?: (...args: P) => R;
}

interface ActionBuilder<P extends readonly unknown[], R> extends Action<P, R> {
  /** The type of what the action gives back (void unless said). */
  returns<T>(): ActionBuilder<P, T>;
  /** Narrower parameter types than the kinds give, e.g. the names `set` accepts. */
  takes<Q extends P>(): ActionBuilder<Q, R>;
}

type KindValue = {
  string: string;
  number: number;
  integer: number;
  boolean: boolean;
  object: object;
  array: readonly unknown[];
  any: unknown;
};

/** The parameter list that argument kinds allow. */
export type ParamsOf<K extends readonly ArgSpec[]> = K extends readonly [
  infer Head,
  ...infer Tail extends readonly ArgSpec[],
]
  ? Head extends `${infer Base extends ArgKind}?`
    ? [(KindValue[Base] | null)?, ...ParamsOf<Tail>]
    : Head extends ArgKind
      ? [KindValue[Head], ...ParamsOf<Tail>]
      : never
  : [];

export function field<T>(): Field<T> {
  return {};
}

export function action<const K extends readonly ArgSpec[]>(...args: K): ActionBuilder<ParamsOf<K>, void> {
  const built = {
    args,
    returns: () => built,
    takes: () => built,
  };
  return built as ActionBuilder<ParamsOf<K>, void>;
}

/** The `set` action's arguments: a field a view edits in place and a value of its type. */
export type FieldEdit<State, Name extends keyof State> = {
  [F in Name]: [field: F, value: State[F]];
}[Name];

// ---- the shapes of values inside the state ----

/** The signed-in session as the page sees it: the tokens stay in the core. */
export interface VisibleSession {
  handle: string;
  did: string;
  [key: string]: unknown;
}

/** One entry of the Ollama server's model list, kept as received. */
export interface OllamaModel {
  name: string;
  [key: string]: unknown;
}

export type Theme = 'light' | 'dark';

export interface SettingsValues {
  theme: Theme;
  ollamaHost: string;
  /** "" while the user has emptied the field. */
  ollamaPort: number | '';
  selectedModel: string;
  scoringModel: string;
  brandVoice: string;
  authorBio: string;
  /** Ratings and keywords asked for as JSON of a schema, with no reasoning. */
  structuredAnswers: boolean;
}

/** The settings the Settings view writes with `set`; `null` empties the port. */
type SettingsEdits = Omit<SettingsValues, 'theme' | 'ollamaPort'> & { ollamaPort: number | '' | null };

/** A post of the search results, as the Bluesky service returns it; the fields the page reads. */
export interface PostView {
  uri: string;
  author: { did: string; handle: string; displayName?: string; avatar?: string; [key: string]: unknown };
  record: { text?: string; [key: string]: unknown };
  indexedAt: string;
  likeCount?: number;
  repostCount?: number;
  replyCount?: number;
  [key: string]: unknown;
}

/** The model's rating of one post. */
export interface RelevanceRating {
  isSpam: boolean;
  relevance: number;
  /** The model's own words; only structured answers carry them. */
  reason?: string;
}

/** The narrowing a search carried, as kept in its run: only what was set. */
export interface SearchFilters {
  /** A date (YYYY-MM-DD) or an ISO 8601 UTC time. */
  since?: string;
  until?: string;
  author?: string;
  mentions?: string;
  lang?: string;
  domain?: string;
  tags?: string[];
  sort?: 'top';
}

/** The page's filter form; blank values are left out when the search starts. */
export interface SearchFilterForm {
  since?: string;
  until?: string;
  author?: string;
  mentions?: string;
  lang?: string;
  domain?: string;
  /** Hashtags separated by spaces or commas, or a list. */
  tags?: string | string[];
  sort?: 'latest' | 'top';
}

/** One search as filed in the history. */
export interface SearchRun {
  runId: string;
  date: string;
  limit: number;
  totalPosts: number;
  relevantCount: number;
  spamCount: number;
  totalRelevanceScore: number;
  postsScoredForRelevance: number;
  totalLikes: number;
  totalReposts: number;
  totalReplies: number;
  authorDids: string[];
  firstPostDate?: string;
  lastPostDate?: string;
  filters?: SearchFilters;
}

/** The runs of one topic, newest first. */
export interface HistoryGroup {
  id: string;
  keywords: string;
  postSummary: string;
  runs: SearchRun[];
  firstRan: string;
  lastUpdated: string;
  /** Only on a watched group. */
  watch?: GroupWatch;
}

/** A group's watch: re-run at its interval while the program runs and the user is signed in. */
export interface GroupWatch {
  intervalSeconds: number;
  /** ISO times. */
  startedAt: string;
  lastCheckAt?: string;
  /** The relevant posts its checks found, newest first. */
  finds: WatchFind[];
}

/** A post a check found and the model rated relevant. */
export interface WatchFind {
  uri: string;
  /** ISO time. */
  foundAt: string;
  /** The user has opened the group's new posts since. */
  seen: boolean;
  post: PostView;
  rating: RelevanceRating;
}

/** How a watched group's checks stand; `text` is shown as is ("" while waiting normally). */
export interface WatchStatus {
  state: 'waiting' | 'checking' | 'paused' | 'failed';
  text: string;
  /** When the next check runs (ms since 1970); null while paused or checking. */
  nextCheckAt: number | null;
}

/** The latest notice of relevant new posts; `id` grows with each one. */
export interface WatchNotice {
  id: number;
  title: string;
  body: string;
  groupId: string;
}

/** The group a clicked notice asks to show; `id` grows with each click. */
export interface ShownGroupRequest {
  groupId: string;
  id: number;
}

/**
 * The part of a long list that a view shows, as the core sends it: the records that match
 * `filter` (without regard to case), in the list's or the asked `sort` order, from `offset`;
 * `total` is the number that match. Asked for with the store's `show...` action.
 */
export interface ListWindow<T> {
  filter: string;
  sort?: string;
  offset: number;
  total: number;
  items: T[];
}

/** A group as the History view receives it: with its figures. */
export interface ShownGroup extends HistoryGroup {
  stats: GroupStats;
}

/** The figures of one group, computed by the core. */
export interface GroupStats {
  totalPosts: number;
  spamCount: number;
  uniqueAuthors: number;
  avgRelevance: number;
  avgLikes: number;
  avgReposts: number;
  avgReplies: number;
}

/** One tracked Bluesky account. */
/** A tracked person. A record stored by an older version may lack all but the DID and handle. */
export interface Person {
  did: string;
  handle: string;
  displayName?: string;
  avatar?: string;
  description?: string;
  followersCount?: number;
  followsCount?: number;
  postsCount?: number;
  firstSeenAt?: string;
  lastUpdatedAt?: string;
  compatibilityScore?: number;
  /** The model's reason for the score, when it gave one. */
  compatibilityReason?: string;
}

export type PeopleSortKey = 'compatibility' | 'followers' | 'posts' | 'newest';

export type HistorySortKey = 'recent' | 'posts' | 'relevance' | 'updated';

/** A Bluesky profile or basic author view, as searches hand them over. */
export interface ProfileInput {
  did: string;
  handle: string;
  displayName?: string;
  avatar?: string;
  description?: string;
  followersCount?: number;
  followsCount?: number;
  postsCount?: number;
  [key: string]: unknown;
}

/** A file for the user to save, built by the core: its name, media type and whole text. */
export interface ExportFile {
  fileName: string;
  mediaType: string;
  text: string;
}

/**
 * One part of an export as the core sends it: a large file comes in bounded parts, the next
 * one asked for with `readExport(id)` until `last`.
 */
export interface ExportPart extends ExportFile {
  id: string;
  last: boolean;
}

export type ExportFormat = 'csv' | 'json';

/** How loading a page into the context ended. */
export type LoadOutcome = 'failed' | 'loadedWithoutModel' | 'suggestionRequested';

/** A rating batch waiting on its page: "Resume rating (left of total left)". */
export interface PausedBatch {
  batchId: string;
  left: number;
  total: number;
}

/** A finished batch that gave people up: "Retry N failed". */
export interface RetryBatch {
  batchId: string;
  failed: number;
}

/** A posts batch also says whether its posts were kept; without them it can only be discarded. */
export interface PausedRating extends PausedBatch {
  resumable: boolean;
}

/** The page being rated: its posts, those rated, and those rated before its loop began. */
export interface RatingProgress {
  processed: number;
  total: number;
  ratedBefore: number;
}

/** The fields the Search view writes with `set`. */
interface SearchEdits {
  query: string;
  contextText: string;
  filters: SearchFilterForm;
}

// ---- the stores ----

export const contract = {
  AuthStore: {
    fields: {
      session: field<VisibleSession | null>(),
      isLoggedIn: field<boolean>(),
      authLoading: field<boolean>(),
      authError: field<string | null>(),
      /** Where the key sealing the stored session lives; null until the start-up knows. */
      sessionKey: field<'keyring' | 'device' | null>(),
    },
    actions: {
      login: action('string', 'string'),
      logout: action(),
      restoreLogin: action().returns<boolean>(),
      clearAuthError: action(),
    },
  },

  SettingsStore: {
    fields: {
      theme: field<Theme>(),
      ollamaHost: field<string>(),
      ollamaPort: field<number | ''>(),
      selectedModel: field<string>(),
      scoringModel: field<string>(),
      brandVoice: field<string>(),
      authorBio: field<string>(),
      structuredAnswers: field<boolean>(),
      settingsLoading: field<boolean>(),
      settingsError: field<string | null>(),
    },
    actions: {
      loadAppSettings: action(),
      saveAppSettings: action(),
      applyTheme: action('string').takes<[theme: Theme]>(),
      clearSettingsError: action(),
      initSettings: action(),
      /** "NUKE EVERYTHING": empties the batch journal. */
      clearBatchJournal: action(),
      modelForTask: action('string').takes<[kind: 'scoring' | 'general']>().returns<string>(),
      set: action('string', 'any').takes<FieldEdit<SettingsEdits, keyof SettingsEdits>>(),
    },
  },

  HistoryStore: {
    fields: {
      /** The groups the History view asked for with `showHistory`. */
      historyWindow: field<ListWindow<ShownGroup>>(),
      historyLoading: field<boolean>(),
      historyError: field<string | null>(),
      groupCount: field<number>(),
      runCount: field<number>(),
      /** Unseen finds over every watched group: the History tab's badge. */
      unseenCount: field<number>(),
    },
    actions: {
      loadHistory: action(),
      addRunToHistory: action('string', 'string', 'object').takes<[keywords: string, contextText: string, run: SearchRun]>(),
      deleteRun: action('string', 'string'),
      deleteGroup: action('string'),
      /** Asks "Delete this search group and all its runs?" and deletes on yes. */
      confirmDeleteGroup: action('string'),
      /** Asks "Delete this run?" and deletes on yes. */
      confirmDeleteRun: action('string', 'string'),
      groupStats: action('object').takes<[group: HistoryGroup]>().returns<GroupStats>(),
      clearHistory: action(),
      clearHistoryError: action(),
      /** The groups whose keywords hold the filter, in the sort's order, from the offset. */
      showHistory: action('string', 'string', 'integer', 'integer').takes<
        [sort: HistorySortKey, filter: string, offset: number, count: number]
      >(),
      /** Leaves the group's keywords and summary for the Search view; the page then reloads at "/". */
      /** `onlyNew` asks only for posts newer than the newest the group holds. */
      rerun: action('string', 'boolean?').takes<[groupId: string, onlyNew?: boolean]>(),
      /** Every group: CSV one row per run, JSON the groups whole. */
      exportHistory: action('string').takes<[format: ExportFormat]>().returns<ExportPart>(),
      /** The next part of an export under way. */
      readExport: action('string').takes<[id: string]>().returns<ExportPart>(),
      /** Starts watching the group, or changes its interval (seconds). */
      watchGroup: action('string', 'integer').takes<[groupId: string, intervalSeconds: number]>(),
      /** Ends the group's watch; its finds go with it. */
      stopWatching: action('string').takes<[groupId: string]>(),
      /** The user has opened the group's new posts. */
      markSeen: action('string').takes<[groupId: string]>(),
    },
  },

  WatchStore: {
    fields: {
      /** By group id, for every watched group. */
      watchStatus: field<{ [groupId: string]: WatchStatus }>(),
      notice: field<WatchNotice | null>(),
      /** The host shows notices itself; the page then shows no web notification. */
      systemNotices: field<boolean>(),
      shownGroup: field<ShownGroupRequest | null>(),
    },
    actions: {
      /** What clicking a notice does: History opens at the group. */
      showGroup: action('string').takes<[groupId: string]>(),
    },
  },

  PeopleStore: {
    fields: {
      /** The people the People view asked for with `showPeople`, in the list's order. */
      peopleWindow: field<ListWindow<Person>>(),
      peopleLoading: field<boolean>(),
      batchScoring: field<boolean>(),
      batchProcessed: field<number>(),
      batchTotal: field<number>(),
      peopleError: field<string | null>(),
      peopleCount: field<number>(),
      scoredCount: field<number>(),
      /** The Bluesky web app's origin, for profile links. */
      blueskyAppUrl: field<string>(),
      /** A stopped or interrupted batch waiting to be resumed or discarded, else null. */
      pausedBatch: field<PausedBatch | null>(),
      /** Stop was pressed: the batch ends after the person under way. */
      stoppingBatch: field<boolean>(),
      /** The people the last batch gave up, to rate again ("Retry N failed"), else null. */
      retryBatch: field<RetryBatch | null>(),
    },
    actions: {
      loadPeople: action(),
      upsertPerson: action('object').takes<[profile: ProfileInput]>(),
      upsertPeople: action('array').takes<[profiles: ProfileInput[]]>(),
      scoreCompatibility: action('string', 'string', 'integer?').returns<number | null>(),
      scoreAllCompatibility: action('string'),
      /** The "Score All for Compatibility" button: the model and biography checks, then the batch. */
      startBatchScoring: action(),
      sortPeople: action('string').takes<[key: PeopleSortKey]>(),
      /** The people whose name or handle holds the filter, from the offset. */
      showPeople: action('string', 'integer', 'integer').takes<[filter: string, offset: number, count: number]>(),
      removePerson: action('string'),
      /** Asks "Remove this person?" and removes on yes. */
      confirmRemovePerson: action('string'),
      resetScores: action(),
      clearPeople: action(),
      clearPeopleError: action(),
      /** Stops the running batch after the person under way; it waits, paused. */
      stopBatchScoring: action(),
      loadPausedBatch: action(),
      /** Rates the people the offered batch has left. */
      resumeBatchScoring: action(),
      /** Ends the offered batch; the scores it gave stay. */
      discardBatchScoring: action(),
      /** Rates again the people the last batch gave up. */
      retryFailedScoring: action(),
      exportPeople: action('string').takes<[format: ExportFormat]>().returns<ExportPart>(),
      /** The next part of an export under way. */
      readExport: action('string').takes<[id: string]>().returns<ExportPart>(),
    },
  },

  SearchStore: {
    fields: {
      contextText: field<string>(),
      /** The context holds only white space: "Search" rather than "Search & Score". */
      contextBlank: field<boolean>(),
      suggestedKeywords: field<string[]>(),
      query: field<string>(),
      posts: field<PostView[]>(),
      /** Ratings by post URI. */
      scores: field<{ [uri: string]: RelevanceRating }>(),
      /** The spam signals that fired, short lines by post URI. */
      signals: field<{ [uri: string]: string[] }>(),
      searching: field<boolean>(),
      scoring: field<boolean>(),
      searchError: field<string | null>(),
      relevantCount: field<number>(),
      spamCount: field<number>(),
      totalRelevanceScore: field<number>(),
      /** When the rating of the running search began (ms since 1970), else null. */
      ratingStartedAt: field<number | null>(),
      ratingProgress: field<RatingProgress | null>(),
      /** The Bluesky web app's origin, for links to profiles and posts. */
      blueskyAppUrl: field<string>(),
      filters: field<SearchFilterForm>(),
      /** Where the next page of the shown search begins; null when there is none. */
      cursor: field<string | null>(),
      /** A stopped or interrupted rating waiting to be resumed or discarded, else null. */
      pausedBatch: field<PausedRating | null>(),
      /** Stop was pressed: the loop ends after the post under way. */
      stoppingRating: field<boolean>(),
    },
    actions: {
      suggestKeywords: action('string', 'string').returns<string[]>(),
      suggestFromContext: action().returns<boolean>(),
      loadContextFromUrl: action('string').returns<LoadOutcome>(),
      addKeywordToQuery: action('string'),
      runSearch: action('string', 'integer?').returns<boolean>(),
      scorePost: action('string', 'string', 'string', 'string', 'integer?').returns<RelevanceRating | null>(),
      scoreAllPosts: action('string', 'string'),
      draftReply: action('string', 'string', 'string').returns<string>(),
      clearSearchError: action(),
      buildSearchRun: action().returns<SearchRun>(),
      searchAndRate: action('integer'),
      /** The next page of the shown search, rated and filed as a run of its own. */
      loadMore: action(),
      resumeRerun: action('integer'),
      /** Stops the rating loop after the post under way; its page is filed when it ends. */
      stopRating: action(),
      loadPausedBatch: action(),
      /** Rates the posts the offered rating has left, its results brought back first. */
      resumeRating: action(),
      /** Ends the offered rating and files its page with the ratings it has. */
      discardRating: action(),
      /** The results with their ratings. */
      exportResults: action('string').takes<[format: ExportFormat]>().returns<ExportPart>(),
      /** The next part of an export under way. */
      readExport: action('string').takes<[id: string]>().returns<ExportPart>(),
      set: action('string', 'any').takes<FieldEdit<SearchEdits, keyof SearchEdits>>(),
    },
  },

  OllamaService: {
    fields: {
      ollamaConnected: field<boolean>(),
      ollamaModels: field<OllamaModel[]>(),
      /** How ratings are asked: schemas refused by the server, or a hint to use them. */
      ratingNotice: field<string | null>(),
    },
    actions: {
      loadSettings: action(),
      testConnection: action().returns<boolean>(),
      clearRatingNotice: action(),
    },
  },
} satisfies Record<string, StoreSpec>;

interface StoreSpec {
  fields: Record<string, Field<unknown>>;
  actions: Record<string, Action<never, unknown>>;
}

// ---- types for the mirrors and `call` ----

export type Contract = typeof contract;
export type StoreName = keyof Contract;

export type StateOf<S extends StoreName> = {
  [F in keyof Contract[S]['fields']]: Contract[S]['fields'][F] extends Field<infer T> ? T : never;
};

/** The mirrors: each store's state once the core's snapshot has arrived. */
export type Mirrors = { [S in StoreName]?: StateOf<S> };

export type ActionName<S extends StoreName> = keyof Contract[S]['actions'] & string;

type ActionOf<S extends StoreName, A extends ActionName<S>> = Contract[S]['actions'][A];

export type ArgsOf<S extends StoreName, A extends ActionName<S>> =
  ActionOf<S, A> extends Action<infer P, unknown> ? P : never;

export type ResultOf<S extends StoreName, A extends ActionName<S>> =
  ActionOf<S, A> extends Action<never, infer R> ? R : never;

// ---- the contract as data, in the form the core prints its registry ----

export interface StoreRegistry {
  fields: string[];
  actions: Record<string, string[]>;
}
export type Registry = Record<string, StoreRegistry>;

/** The contract in the core registry's form: fields sorted, each action's argument kinds. */
export function registryOf(stores: Record<string, StoreSpec>): Registry {
  const registry: Registry = {};
  for (const [name, store] of Object.entries(stores)) {
    const actions: Record<string, string[]> = {};
    for (const [actionName, spec] of Object.entries(store.actions)) actions[actionName] = [...spec.args];
    registry[name] = { fields: Object.keys(store.fields).sort(), actions };
  }
  return registry;
}

/** What differs between the core's registry and the page's, one line each; empty when equal. */
export function registryDifferences(core: Registry, page: Registry): string[] {
  const lines: string[] = [];
  const side = (inCore: boolean) => (inCore ? 'in the core but not in the page contract' : 'in the page contract but not in the core');
  for (const name of union(Object.keys(core), Object.keys(page))) {
    const ours = page[name];
    const theirs = core[name];
    if (!ours || !theirs) {
      lines.push(`store ${name} is ${side(!!theirs)}`);
      continue;
    }
    for (const fieldName of union(theirs.fields, ours.fields)) {
      const inCore = theirs.fields.includes(fieldName);
      if (inCore !== ours.fields.includes(fieldName)) lines.push(`${name}: field ${fieldName} is ${side(inCore)}`);
    }
    for (const actionName of union(Object.keys(theirs.actions), Object.keys(ours.actions))) {
      const coreArgs = theirs.actions[actionName];
      const pageArgs = ours.actions[actionName];
      if (!coreArgs || !pageArgs) {
        lines.push(`${name}: action ${actionName} is ${side(!!coreArgs)}`);
      } else if (JSON.stringify(coreArgs) !== JSON.stringify(pageArgs)) {
        lines.push(
          `${name}.${actionName}: the core takes (${coreArgs.join(', ')}), the page contract says (${pageArgs.join(', ')})`,
        );
      }
    }
  }
  return lines;
}

function union(a: readonly string[], b: readonly string[]): string[] {
  return [...new Set([...a, ...b])].sort();
}

/** What a result carries: an action that gives nothing answers null. */
type ResultValue<R> = [R] extends [void] ? null : R;

/** Each store's state and each action's result: the shapes the core's messages are checked against. */
export type ContractShapes = {
  [S in StoreName]: { state: StateOf<S>; results: { [A in ActionName<S>]: ResultValue<ResultOf<S, A>> } };
};
