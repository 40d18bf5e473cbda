#!/usr/bin/env python3
"""Makes a data folder as a year of daily use leaves it: tracked people and search history.

By default 10,000 people and 2,000 history groups of 5 runs each, spread over the year up to
--until. People have handles (some on their own domains), display names and descriptions of
varying length in several scripts, counts, and about a third a compatibility score. Runs carry
the figures a search files (at most 25 posts a page, some with more pages loaded), the DIDs of
their authors (mostly people of the tracked list), and some their filters. The tables come
from bench/make_journal.py, which also writes the batch journal when --journal-batches is
given; the records fit the shapes the program checks on reading (core/storage/record_shape.cpp).

    bench/make_year.py /tmp/year
    bench/make_year.py /tmp/year-small --people 2000 --groups 300 --runs 3
    bench/make_year.py /tmp/year-journal --journal-batches 5000 --journal-posts 100
"""
import argparse
import datetime
import json
import os
import random
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_journal import DB_FILE, WORDS  # noqa: E402  (the same file name and word list)

RUN_LIMIT = 25  # posts a search page asks for (SearchStore::kRunLimit)

FIRST = ("alex sam jo kim lee max ana eva tom mia noah lena omar yuki hana ivan olga "
         "pedro lucia chen wei amir sara nora emil rosa theo ines kai").split()
LAST = ("smith garcia müller rossi kowalski novak silva tanaka kim nguyen ivanova "
        "haddad okafor larsen dubois ferreira jansen horvat popescu").split()
# Names and texts in other scripts, as a worldwide user base brings them.
SCRIPTS = [
    ("山田 太郎", "太陽光発電と家庭用蓄電池について毎日投稿しています。天気と電力の話も。"),
    ("Анна Петрова", "Пишу о солнечной энергии, погоде и ценах на электричество."),
    ("Νίκος Παπαδόπουλος", "Ενέργεια, καιρός και πόλεις. Γράφω για ηλιακά πάνελ."),
    ("محمد علي", "أكتب عن الطاقة الشمسية والطقس وأسعار الكهرباء في المدينة."),
    ("김민준", "태양광 패널과 배터리, 날씨와 전기 요금에 대한 이야기."),
    ("דנה כהן", "אנרגיה סולארית, מזג אוויר ומחירי חשמל."),
    ("अनन्या शर्मा", "सौर ऊर्जा, मौसम और बिजली की कीमतों के बारे में लिखती हूँ।"),
    ("李娜", "关注太阳能、储能电池和天气。"),
    ("Ngozi 🌞 Okafor", "Solar ⚡ batteries 🔋 and the grid 🌍"),
]
TOPIC_WORDS = ("solar heat pump battery storage grid wind offshore rooftop tariff ev charging "
               "inverter microgrid net metering community energy policy climate rust python "
               "svelte bluesky moderation open source local llm ollama privacy typescript "
               "gardening cycling urban planning transit housing coffee photography astronomy "
               "birding chess climbing running books poetry jazz synth").split()
OTHER_KEYWORDS = ["太陽光 発電", "солнечная энергия", "ηλιακή ενέργεια", "طاقة شمسية", "태양광",
                  "énergie solaire", "energía solar", "Solarstrom Förderung", "energia słoneczna"]
LANGS = ["en", "de", "ja", "fr", "es", "pt"]


def iso(ms):
    stamp = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + f"{int(ms) % 1000:03d}Z"


def did_of(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyz234567"
    return "did:plc:" + "".join(rng.choice(alphabet) for _ in range(24))


def description(rng):
    kind = rng.random()
    if kind < 0.15:
        return ""
    if kind < 0.25:
        return rng.choice(SCRIPTS)[1]
    words = rng.randint(3, 8) if kind < 0.7 else rng.randint(20, 45)
    text = " ".join(rng.choice(WORDS + TOPIC_WORDS) for _ in range(words))
    return text[:256].capitalize()


def person(i, did, rng, start_ms, end_ms, avatars):
    if rng.random() < 0.08:
        name, _ = rng.choice(SCRIPTS)
        handle = f"user{i}.bsky.social"
    else:
        first, last = rng.choice(FIRST), rng.choice(LAST)
        name = f"{first.capitalize()} {last.capitalize()}" if rng.random() < 0.9 else ""
        handle = (f"{first}{last}{i}.bsky.social" if rng.random() < 0.85
                  else f"{first}.{last}{i}.example.net")
    followers = int(rng.paretovariate(1.2) * 40)
    first_seen = rng.randint(start_ms, end_ms)
    record = {
        "did": did,
        "handle": handle,
        "displayName": name,
        "description": description(rng),
        "followersCount": followers,
        "followsCount": rng.randint(0, 2000),
        "postsCount": rng.randint(0, 30000),
        "firstSeenAt": iso(first_seen),
        "lastUpdatedAt": iso(rng.randint(first_seen, end_ms)),
    }
    if avatars and rng.random() < avatars:
        record["avatar"] = (f"https://cdn.bsky.app/img/avatar/plain/{did}/"
                            f"bafkrei{rng.getrandbits(200):050x}@jpeg")
    if rng.random() < 0.3:
        record["compatibilityScore"] = rng.randint(0, 100)
        record["compatibilityReason"] = "Writes about " + " and ".join(rng.sample(TOPIC_WORDS, 2))
    return record


def keywords_for(g, rng):
    if g < len(OTHER_KEYWORDS):
        return OTHER_KEYWORDS[g]
    words = " ".join(rng.sample(TOPIC_WORDS, rng.randint(1, 3)))
    if rng.random() < 0.3:
        words = words.title()
    return f"{words} {g}"  # unique: the group's id is its lowered keywords


def filters_for(rng, run_ms):
    filters = {}
    if rng.random() < 0.5:
        filters["lang"] = rng.choice(LANGS)
    if rng.random() < 0.3:
        day = datetime.datetime.fromtimestamp(run_ms / 1000 - 7 * 86400, datetime.timezone.utc)
        filters["since"] = day.strftime("%Y-%m-%d")
    if rng.random() < 0.2:
        filters["tags"] = rng.sample(TOPIC_WORDS, rng.randint(1, 2))
    if rng.random() < 0.2:
        filters["sort"] = "top"
    if rng.random() < 0.1:
        filters["domain"] = "example.org"
    return filters or {"lang": "en"}


def search_run(rng, run_ms, authors, strangers):
    pages = 1 if rng.random() < 0.8 else rng.randint(2, 4)
    posts = RUN_LIMIT * pages if rng.random() < 0.7 else rng.randint(0, RUN_LIMIT * pages)
    rated = posts if rng.random() < 0.9 else rng.randint(0, posts)
    spam = rng.randint(0, rated // 5) if rated else 0
    relevant = rng.randint(0, rated - spam) if rated else 0
    relevance = sum(rng.randint(0, 100) for _ in range(rated))
    dids = []
    for _ in range(posts):
        pool = authors if rng.random() < 0.85 else strangers
        dids.append(rng.choice(pool))
    run = {
        "runId": f"run_{run_ms}",
        "date": iso(run_ms),
        "limit": RUN_LIMIT,
        "totalPosts": posts,
        "relevantCount": relevant,
        "spamCount": spam,
        "totalRelevanceScore": relevance,
        "postsScoredForRelevance": rated,
        "totalLikes": sum(int(rng.paretovariate(1.5)) for _ in range(posts)),
        "totalReposts": sum(rng.randint(0, 5) for _ in range(posts)),
        "totalReplies": sum(rng.randint(0, 8) for _ in range(posts)),
        "authorDids": list(dict.fromkeys(dids)),
    }
    if posts:
        run["firstPostDate"] = iso(run_ms - rng.randint(3600_000, 14 * 86400_000))
        run["lastPostDate"] = iso(run_ms - rng.randint(0, 3600_000))
    if rng.random() < 0.2:
        run["filters"] = filters_for(rng, run_ms)
    return run


def history_group(g, rng, runs, start_ms, end_ms, authors, strangers):
    keywords = keywords_for(g, rng)
    stamps = sorted((rng.randint(start_ms, end_ms) for _ in range(runs)), reverse=True)
    summary = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 60)))
    return {
        "id": keywords.lower().strip(),
        "keywords": keywords,
        "postSummary": summary.capitalize(),
        "runs": [search_run(rng, ms, authors, strangers) for ms in stamps],  # newest first
        "firstRan": iso(stamps[-1]),
        "lastUpdated": iso(stamps[0]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder", help="the data folder to make (must not hold a database yet)")
    parser.add_argument("--people", type=int, default=10_000)
    parser.add_argument("--groups", type=int, default=2_000)
    parser.add_argument("--runs", type=int, default=5, help="runs in each history group")
    parser.add_argument("--until", default=datetime.date.today().isoformat(),
                        help="the last day of the year of data (default: today)")
    parser.add_argument("--avatars", type=float, default=0.0,
                        help="share of people with an avatar address on Bluesky's image server "
                             "(default 0: the page would fetch every one over the network)")
    parser.add_argument("--seed", type=int, default=26)
    parser.add_argument("--journal-batches", type=int, default=0,
                        help="finished search pages in the batch journal (see make_journal.py)")
    parser.add_argument("--journal-posts", type=int, default=100)
    args = parser.parse_args()
    if min(args.people, args.groups, args.journal_batches) < 0 or args.runs < 1:
        parser.error("sizes must not be negative, and a group holds at least one run")

    # The tables (and the journal, if any) exactly as make_journal.py writes them.
    subprocess.run([sys.executable, os.path.join(HERE, "make_journal.py"), args.folder,
                    "--batches", str(args.journal_batches), "--posts", str(args.journal_posts),
                    *([] if args.journal_batches else ["--no-open"])],
                   check=True, stdout=subprocess.DEVNULL)
    path = os.path.join(args.folder, DB_FILE)

    rng = random.Random(args.seed)
    until = datetime.datetime.fromisoformat(args.until).replace(tzinfo=datetime.timezone.utc)
    end_ms = int(until.timestamp() * 1000) + 86400_000 - 1
    start_ms = end_ms - 365 * 86400_000
    dids = list(dict.fromkeys(did_of(rng) for _ in range(args.people)))
    while len(dids) < args.people:
        dids.append(did_of(rng))
    strangers = [did_of(rng) for _ in range(max(100, args.people // 2))]
    authors = dids or strangers

    db = sqlite3.connect(path)
    db.executemany("INSERT INTO people (did, record) VALUES (?, ?)",
                   ((did, json.dumps(person(i, did, rng, start_ms, end_ms, args.avatars), ensure_ascii=False,
                                     separators=(",", ":")))
                    for i, did in enumerate(dids)))
    groups = (history_group(g, rng, args.runs, start_ms, end_ms, authors, strangers)
              for g in range(args.groups))
    db.executemany("INSERT INTO history (id, record) VALUES (?, ?)",
                   ((group["id"], json.dumps(group, ensure_ascii=False, separators=(",", ":")))
                    for group in groups))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    print(f"{path}: {os.path.getsize(path) / 1e6:.1f} MB, {args.people} people, "
          f"{args.groups} groups of {args.runs} runs, {args.journal_batches} journal batches")


if __name__ == "__main__":
    main()
