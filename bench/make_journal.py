#!/usr/bin/env python3
"""Makes a data folder whose batch journal holds many finished search pages.

Each batch is what rating one search page journals: a start carrying the page's posts (as
the page restores them), one ITEM_PROCESSED per post and the completion; the batches are
spread over the past year, newest last. The tables are the program's own (see
core/storage/storage_service.cpp); --without-index leaves out the journal's index, as a
journal written before it existed.

    bench/make_journal.py /tmp/journal-5000 --batches 5000 --posts 100
"""
import argparse
import json
import os
import random
import sqlite3
import time

DB_FILE = "quorvane-tarnel.sqlite3"


def post(batch, i, rng):
    did = f"did:plc:{rng.getrandbits(80):020x}"
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(30, 55)))
    return {
        "uri": f"at://{did}/app.bsky.feed.post/{batch:05d}{i:03d}",
        "cid": f"bafyrei{rng.getrandbits(200):050x}",
        "author": {"did": did, "handle": f"user{batch}x{i}.bsky.social",
                   "displayName": f"User {batch} {i}",
                   "avatar": f"https://cdn.bsky.app/img/avatar/plain/{did}/{rng.getrandbits(120):030x}@jpeg"},
        "record": {"$type": "app.bsky.feed.post", "text": text,
                   "createdAt": "2026-06-01T12:00:00.000Z", "langs": ["en"]},
        "indexedAt": "2026-06-01T12:00:01.000Z",
        "likeCount": rng.randint(0, 500), "repostCount": rng.randint(0, 50),
        "replyCount": rng.randint(0, 40), "quoteCount": 0,
    }


WORDS = ("the sun solar panel energy grid weather today storm light cloud power home roof "
         "battery price cost summer winter rain wind farm city street people think about "
         "really good news again great more time year").split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--batches", type=int, default=5000)
    parser.add_argument("--posts", type=int, default=100)
    parser.add_argument("--without-index", action="store_true")
    parser.add_argument("--no-open", action="store_true",
                        help="finish the newest batch too (by default it waits, paused, half rated)")
    args = parser.parse_args()

    os.makedirs(args.folder, mode=0o700, exist_ok=True)
    path = os.path.join(args.folder, DB_FILE)
    if os.path.exists(path):
        raise SystemExit(f"{path} exists already")
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode = WAL")
    db.executescript("""
        CREATE TABLE people (did TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL);
        CREATE TABLE history (id TEXT PRIMARY KEY NOT NULL, record TEXT NOT NULL);
        CREATE TABLE batchOperations (id PRIMARY KEY NOT NULL, record TEXT NOT NULL);
        CREATE TABLE batchEvents (eventId INTEGER PRIMARY KEY AUTOINCREMENT, batchId TEXT,
                                  record TEXT NOT NULL);
        CREATE INDEX "by-batchId" ON batchEvents (batchId);
        PRAGMA user_version = 3;
    """)
    if not args.without_index:
        db.executescript("""
            CREATE TABLE batchIndex (batchId TEXT PRIMARY KEY NOT NULL, operationType TEXT,
                status TEXT, firstEventId INTEGER NOT NULL, firstStatusEventId INTEGER,
                lastEventId INTEGER NOT NULL, lastTimestamp REAL);
            CREATE INDEX "by-status" ON batchIndex (status, firstEventId);
        """)
    rng = random.Random(7)
    now = int(time.time() * 1000)
    year = 365 * 24 * 3600 * 1000
    event_id = 0

    def add(batch_id, kind, payload, stamp):
        nonlocal event_id
        event_id += 1
        event = {"batchId": batch_id, "type": kind, "payload": payload, "timestamp": stamp}
        if kind == "BATCH_STARTED":
            event["operationType"] = payload["operationType"]
        db.execute("INSERT INTO batchEvents (eventId, batchId, record) VALUES (?, ?, ?)",
                   (event_id, batch_id, json.dumps(event, sort_keys=True, separators=(",", ":"))))
        return event_id

    for b in range(args.batches):
        stamp = now - year + (year * b) // args.batches
        batch_id = f"posts_{stamp}_{b:08x}"
        posts = [post(b, i, rng) for i in range(args.posts)]
        uris = [p["uri"] for p in posts]
        first = add(batch_id, "BATCH_STARTED", {
            "operationType": "scorePosts", "totalItems": len(uris), "itemIds": uris,
            "model": "llama3.2", "topicSummary": "Solar power at home: " + " ".join(WORDS),
            "restore": {"posts": posts, "query": f"solar {b}", "filters": {}}}, stamp)
        paused = b == args.batches - 1 and not args.no_open
        for uri in uris[: len(uris) // 2] if paused else uris:
            relevance = rng.randint(0, 100)
            add(batch_id, "ITEM_PROCESSED", {"itemId": uri, "success": True, "data": {
                "isSpam": relevance < 30, "relevance": relevance}}, stamp)
        if paused:
            last = add(batch_id, "BATCH_PAUSED", {"reason": "stopped"}, stamp)
        else:
            last = add(batch_id, "BATCH_COMPLETED", {}, stamp)
        if not args.without_index:
            db.execute("INSERT INTO batchIndex VALUES (?, 'scorePosts', ?, ?, ?, ?, ?)",
                       (batch_id, "paused" if paused else "completed", first, first, last, stamp))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    os.chmod(path, 0o600)
    print(f"{path}: {os.path.getsize(path) / 1e6:.0f} MB, {args.batches} batches")


if __name__ == "__main__":
    main()
