// Answers that yield to newer truth. The page asks the core for a list (the jobs, the downloads,
// the projects) and keeps it current meanwhile from the core's events and its own commands. An
// answer is what the core read at one moment before it answered; whatever reached the page after
// the question was asked is as new as that moment or newer (the host hands the page events and
// answers in the order the core gave them). So an answer never undoes those changes: they are
// applied again on top of it, in their order. Of two questions asked one after the other, only the
// answer of the later one counts: the earlier one may have been read for another account.

// Hands out a ticket per request; a ticket tells whether its request is still the newest one, so
// that an answer that lands after a later request was made (a project list asked for before an
// account switch, answered after the one asked for after it) is dropped.
export function newestRequest(): () => () => boolean {
  let newest = 0;
  return () => {
    const mine = ++newest;
    return () => mine === newest;
  };
}

// A change the list received while an answer was on its way.
type Change<T> =
  | { kind: "update"; id: string; fields: Partial<T> }
  | { kind: "remove"; ids: ReadonlySet<string> }
  | { kind: "add"; items: T[]; at: "start" | "end" };

export interface Load {
  readonly generation: number;
}

function indexOf<T extends { id: string }>(list: T[]): Map<string, number> {
  const at = new Map<string, number>();
  list.forEach((item, i) => {
    if (!at.has(item.id)) at.set(item.id, i);
  });
  return at;
}

// The answer with the changes applied to it in their order: an update merges its fields into the
// item of its id (none: nothing), a removal drops its items, an addition brings the items the
// answer lacks to its start or end.
function replay<T extends { id: string }>(answer: T[], changes: Change<T>[]): T[] {
  if (changes.length === 0) return answer;
  let list = answer.slice();
  let at = indexOf(list);
  for (const c of changes) {
    if (c.kind === "update") {
      const i = at.get(c.id);
      if (i !== undefined) list[i] = { ...list[i], ...c.fields };
    } else if (c.kind === "remove") {
      list = list.filter((item) => !c.ids.has(item.id));
      at = indexOf(list);
    } else {
      const fresh = c.items.filter((item) => !at.has(item.id));
      if (fresh.length === 0) continue;
      list = c.at === "start" ? [...fresh, ...list] : [...list, ...fresh];
      at = indexOf(list);
    }
  }
  return list;
}

// The loads of one list. While a load is on its way, every change made to the list is noted, also
// one for an item the list does not hold yet (the first load starts from an empty list, and the
// events of its jobs come while it is on its way).
export class ListLoads<T extends { id: string }> {
  private generation = 0;
  private changes: Change<T>[] | null = null;

  get loading(): boolean {
    return this.changes !== null;
  }

  begin(): Load {
    this.generation += 1;
    this.changes = [];
    return { generation: this.generation };
  }

  updated(id: string, fields: Partial<T>): void {
    this.changes?.push({ kind: "update", id, fields });
  }

  removed(ids: Iterable<string>): void {
    if (this.changes === null) return;
    const set = new Set(ids);
    if (set.size > 0) this.changes.push({ kind: "remove", ids: set });
  }

  // Items that go to the list's start (in the order given, the first on top) or its end.
  added(items: T[], at: "start" | "end"): void {
    if (items.length > 0) this.changes?.push({ kind: "add", items, at });
  }

  // The list to show for the answer of `load`: the answer with every change noted since the load
  // was asked for applied again; null when a newer load was asked for since (its answer is the
  // one that counts).
  settle(load: Load, answer: T[]): T[] | null {
    if (load.generation !== this.generation) return null;
    const changes = this.changes ?? [];
    this.changes = null;
    return replay(answer, changes);
  }

  // A load that failed: the list stays as its changes made it, and nothing more is noted.
  abandon(load: Load): void {
    if (load.generation === this.generation) this.changes = null;
  }
}
