"""ostrel_calibrate --bag on ROS 2 recordings (MCAP, sqlite3, split folders), written by the reference
MCAP writer and ROS 2 CDR serializer: the same report as the PCD files they hold, and one line for damage."""
import json
import os
import re
import shutil
import sqlite3
import subprocess

import numpy as np
import pytest

from test_calibrate import GUESS, guess_options, read_pcd, run, write_pcd

SIM_PAIR = os.environ.get("OSTREL_SIM_PAIR", "")
WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recording_writer")
TRUTH = (1.2, -0.4, 0.3, 0.02, -0.03, 0.2)
PARENT_TOPIC, CHILD_TOPIC = "/rig/parent/points", "/rig/child/points"
CLOUD = "sensor_msgs/msg/PointCloud2"
TYPES = {PARENT_TOPIC: CLOUD, CHILD_TOPIC: CLOUD, "/rig/status": "std_msgs/msg/String"}
QUICK = guess_options() + ["--ndt-iterations", "2", "--voxel-size", "1"]   # the numbers do not matter here
FLOAT32 = 7


def messages(pairs, first_pair=0, parent_topic=PARENT_TOPIC, child_topic=CHILD_TOPIC):
    """The pair again and again, the child 20 ms after the parent, a status message between pairs."""
    listed = []
    for index in range(first_pair, first_pair + pairs):
        listed += [[parent_topic, "parent", 100 + index, 0], [child_topic, "child", 100 + index, 20000000],
                   ["/rig/status", "pair %d" % index, 100 + index, 50000000]]
    return listed


def write_recording(folder, name, message_list, clouds=None, types=None, **options):
    """Runs the Node writer; format "mcap" (default) or "cdr" (a stream of serialized messages).
    `clouds` {"parent"|"child": (points, raw point data file)} default to the simulated pair's."""
    plan = dict(output=str(folder / name), types=types or TYPES, messages=message_list,
                clouds={side: dict(frame_id="lidar_" + side, width=len(points), point_step=16, data=raw,
                                   fields=[[axis, 4 * i, FLOAT32, 1] for i, axis in enumerate(("x", "y", "z",
                                                                                               "intensity"))])
                        for side, (points, raw) in (clouds or CLOUDS).items()}, **options)
    plan_path = folder / (name + ".json")
    plan_path.write_text(json.dumps(plan))
    subprocess.run(["node", os.path.join(WRITER, "write_recording.mjs"), str(plan_path)], check=True)
    return str(folder / name)


def write_db3(folder, name, message_list, clouds=None, types=None):
    """The four tables rosbag2 writes, filled with the reference serializer's messages."""
    types = types or TYPES
    stream = write_recording(folder, name + ".cdr", message_list, clouds, types, format="cdr")
    with open(stream, "rb") as cdr:
        blobs = []
        while True:
            length = cdr.read(4)
            if not length:
                break
            blobs.append(cdr.read(int.from_bytes(length, "little")))
    path = folder / name
    database = sqlite3.connect(str(path))
    database.executescript("""
        PRAGMA page_size = 1024;
        CREATE TABLE schema(schema_version INTEGER PRIMARY KEY, ros_distro TEXT NOT NULL);
        CREATE TABLE metadata(id INTEGER PRIMARY KEY, metadata_version INTEGER NOT NULL, metadata TEXT NOT NULL);
        CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                            serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);
        CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL, timestamp INTEGER NOT NULL,
                              data BLOB NOT NULL);
        CREATE INDEX timestamp_idx ON messages (timestamp ASC);
        INSERT INTO schema VALUES (3, 'humble');""")
    ids = {topic: index + 1 for index, topic in enumerate(types)}
    database.executemany("INSERT INTO topics VALUES (?, ?, ?, 'cdr', '')",
                         [(ids[topic], topic, kind) for topic, kind in types.items()])
    database.executemany("INSERT INTO messages (topic_id, timestamp, data) VALUES (?, ?, ?)",
                         [(ids[topic], sec * 10**9 + nsec, blob)
                          for (topic, _, sec, nsec), blob in zip(message_list, blobs)])
    database.commit()
    database.close()
    return str(path)


def metadata_text(listed, storage="mcap"):
    return ("rosbag2_bagfile_information:\n  version: 5\n  storage_identifier: %s\n" % storage +
            "  relative_file_paths:\n" + "".join("    - %s\n" % f for f in listed) +
            "  files:\n" + "".join("    - path: %s\n      message_count: 1\n" % f for f in listed))


# metadata.yaml as other writers and editors leave it: (folder, listed files) -> text. All are valid YAML.
METADATA_FORMS = {
    "CRLF line ends": lambda folder, listed: metadata_text(listed).replace("\n", "\r\n"),
    "a leading --- and comments": lambda folder, listed: "---\n# recorded on the test car\n" +
    metadata_text(listed).replace("  version: 5\n", "  version: 5  # rosbag2 Humble\n"),
    "a flow list": lambda folder, listed: "rosbag2_bagfile_information: {version: 5, storage_identifier: mcap, "
    "relative_file_paths: [%s]}\n" % ", ".join(listed),
    "an alias": lambda folder, listed: "rosbag2_bagfile_information:\n  version: 5\n  listed: &files\n" +
    "".join("    - '%s'\n" % f for f in listed) + "  relative_file_paths: *files\n",
    "absolute paths": lambda folder, listed: metadata_text([str(folder / f) for f in listed]),
    "version 3, paths under the folder's name": lambda folder, listed: metadata_text(
        [folder.name + "/" + f for f in listed]).replace("version: 5", "version: 3"),
}


def write_split(folder, name, parts, listed=None, storage="mcap", metadata=None):
    """A rosbag2 folder of several MCAP (or sqlite3) files, one after the other in time; `metadata`
    (folder, listed files) -> the text of its metadata.yaml, by default the one rosbag2 writes."""
    recording = folder / name
    recording.mkdir()
    files = []
    for index, (first, count) in enumerate(parts):
        file_name = "%s_%d.%s" % (name, index, "db3" if storage == "sqlite3" else "mcap")
        if storage == "sqlite3":
            written = write_db3(recording, file_name, messages(count, first))
        else:
            written = write_recording(recording, file_name, messages(count, first), compression="zstd")
        files.append(os.path.basename(written))
    listed = files if listed is None else listed
    text = metadata(recording, listed) if metadata else metadata_text(listed, storage)
    (recording / "metadata.yaml").write_bytes(text.encode())
    return str(recording)


CLOUDS = {}


@pytest.fixture(scope="module")
def pcds(tmp_path_factory):
    """The simulator's pair, thinned: as PCD files and as the raw point data the recordings carry."""
    folder = tmp_path_factory.mktemp("ros2")
    subprocess.run([SIM_PAIR, str(folder)] + [repr(v) for v in TRUTH], check=True, stdout=subprocess.DEVNULL)
    for side, step in (("parent", 16), ("child", 8)):
        points = read_pcd(folder / ("%s.pcd" % side))[::step]
        write_pcd(folder / ("%s_small.pcd" % side), points)
        raw = folder / ("%s.raw" % side)
        raw.write_bytes(np.ascontiguousarray(points, dtype="<f4").tobytes())
        CLOUDS[side] = (points, str(raw))
    return folder


def calibrate_bag(recording, *options):
    return run(*QUICK, "--bag", recording, "--parent-topic", PARENT_TOPIC, "--child-topic", CHILD_TOPIC, *options)


@pytest.fixture(scope="module")
def pcd_report(pcds):
    # Two NDT iterations end far from the truth: the verdict may fail, the same for both.
    done = run(*QUICK, pcds / "parent_small.pcd", pcds / "child_small.pcd")
    assert done.returncode in (0, 2), done.stderr
    return done


RECORDINGS = {
    "mcap uncompressed": lambda folder: write_recording(folder, "rig.mcap", messages(101), compression="none"),
    "mcap zstd": lambda folder: write_recording(folder, "zstd.mcap", messages(101), compression="zstd"),
    "mcap lz4, small chunks": lambda folder: write_recording(folder, "lz4.mcap", messages(101), compression="lz4",
                                                             chunk_size=200000),
    "mcap without chunks": lambda folder: write_recording(folder, "flat.mcap", messages(101), use_chunks=False),
    "mcap big-endian CDR": lambda folder: write_recording(folder, "be.mcap", messages(101), big_endian=True),
    "db3": lambda folder: write_db3(folder, "rig.db3", messages(101)),
    "split folder": lambda folder: write_split(folder, "split", [(0, 40), (40, 40), (80, 21)]),
    "split folder of db3 files": lambda folder: write_split(folder, "split_db3", [(0, 50), (50, 51)],
                                                            storage="sqlite3"),
    "split folder by its metadata.yaml": lambda folder: write_split(folder, "by_yaml", [(0, 60), (60, 41)])
    + "/metadata.yaml",
    # Played in the order of their log time, as ros2 bag play plays them, however the file groups them.
    "mcap parents first, then children": lambda folder: write_recording(
        folder, "grouped.mcap", sorted(messages(101), key=lambda m: m[0] != PARENT_TOPIC), compression="zstd"),
    "db3 parents first, then children": lambda folder: write_db3(
        folder, "grouped.db3", sorted(messages(101), key=lambda m: m[0] != PARENT_TOPIC)),
    "mcap, each topic on two channels": lambda folder: write_recording(folder, "channels.mcap", messages(101),
                                                                       channels_per_topic=2),
    "mcap lz4, two frames a chunk": lambda folder: write_recording(folder, "frames.mcap", messages(101),
                                                                   compression="lz4", lz4_frames=2),
}
RECORDINGS.update({
    "metadata.yaml with " + form: (lambda text, index: lambda folder: write_split(
        folder, "form_%d" % index, [(0, 50), (50, 51)], metadata=text))(text, index)
    for index, (form, text) in enumerate(METADATA_FORMS.items())})


@pytest.mark.parametrize("kind", list(RECORDINGS))
def test_recording_of_one_pair_reports_as_its_pcd_files(pcds, pcd_report, kind):
    # Named for none of their kinds: the reader goes by content.
    recording = RECORDINGS[kind](pcds)
    done = calibrate_bag(recording)
    assert done.returncode == pcd_report.returncode, done.stderr
    assert done.stdout == pcd_report.stdout
    assert "from 101 pairs" in done.stderr


# --- what cannot be calibrated ------------------------------------------------------

def damaged(path, name, edit):
    with open(path, "rb") as whole:
        data = bytearray(whole.read())
    with open(os.path.dirname(path) + "/" + name, "wb") as out:
        out.write(edit(data))
    return os.path.dirname(path) + "/" + name


def chunk_offsets(data):
    """Where the MCAP chunk records start, walking the records after the magic."""
    offsets, at = [], 8
    while at + 9 <= len(data) and data[at] != 0x0F:
        if data[at] == 0x06:
            offsets.append(at)
        at += 9 + int.from_bytes(data[at + 1:at + 9], "little")
    return offsets


def flip_in_chunk(data, depth):
    """One byte flipped `depth` bytes into the first chunk's compressed records."""
    compression = chunk_offsets(data)[0] + 9 + 8 * 3 + 4
    records = compression + 4 + int.from_bytes(data[compression:compression + 4], "little") + 8
    data[records + depth] ^= 0x55
    return data


@pytest.fixture(scope="module")
def broken(pcds):
    folder = pcds / "broken"
    folder.mkdir()
    plain = write_recording(folder, "plain.mcap", messages(101), compression="none", chunk_size=400000)
    zstd = write_recording(folder, "zstd.mcap", messages(101), compression="zstd", chunk_size=400000)
    lz4 = write_recording(folder, "lz4.mcap", messages(101), compression="lz4", chunk_size=400000)
    db3 = write_db3(folder, "rig.db3", messages(101))
    with open(plain, "rb") as whole:
        size = len(whole.read())
    split = write_split(folder, "split", [(0, 3), (3, 3)])
    short = write_split(folder, "short", [(0, 30), (30, 20)])
    long = write_recording(folder, "long.mcap", messages(110), compression="zstd", chunk_size=400000)
    files = {
        "dir": str(folder), "short": short, "plain": plain, "long": long,
        "cut": damaged(plain, "cut.mcap", lambda data: data[:size // 2]),
        "cut_zstd": damaged(zstd, "cut_zstd.mcap", lambda data: data[:len(data) * 2 // 3]),
        "crc": damaged(plain, "crc.mcap", lambda data: flip_in_chunk(data, 5000)),
        "bad_zstd": damaged(zstd, "bad_zstd.mcap", lambda data: flip_in_chunk(data, 0)),
        "bad_lz4": damaged(lz4, "bad_lz4.mcap", lambda data: flip_in_chunk(data, 0)),
        "cut_db3": damaged(db3, "cut.db3", lambda data: data[:len(data) // 2]),
        "missing_split": write_split(folder, "missing", [(0, 3)], listed=["missing_0.mcap", "missing_1.mcap"]),
        "split": split,
        "reversed": write_recording(folder, "reversed.mcap", [[topic, content, 300 - sec, nsec] for topic, content,
                                                              sec, nsec in messages(101)], compression="none"),
    }
    (folder / "no_metadata").mkdir()
    # What a recorder never writes: its tables' names taken by a view that never ends, or computed.
    for name, script in DB3_TAMPERING.items():
        files[name] = damaged(db3, name + ".db3", lambda data: data)
        database = sqlite3.connect(files[name])
        database.executescript(script)
        database.close()
    files["twice"] = write_split(folder, "twice", [(0, 3)], metadata=lambda folder, listed: metadata_text(
        listed).replace("  files:", "  relative_file_paths:\n    - x.mcap\n  files:"))
    files["not_yaml"] = write_split(folder, "not_yaml", [(0, 3)], metadata=lambda folder, listed: metadata_text(
        listed).replace("relative_file_paths:", "relative_file_paths: [a,"))
    return files


RECURSIVE = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
DB3_TAMPERING = {
    "recursive_messages": "ALTER TABLE messages RENAME TO kept; CREATE VIEW messages AS " + RECURSIVE +
                          "SELECT n AS id, 1 AS topic_id, n AS timestamp, x'00' AS data FROM r;",
    "recursive_topics": "ALTER TABLE topics RENAME TO kept; CREATE VIEW topics AS " + RECURSIVE +
                        "SELECT n AS id, 'x' AS name, 'y' AS type, 'cdr' AS serialization_format FROM r;",
    "computed": "DROP TABLE messages; CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER, "
                "timestamp INTEGER, data BLOB GENERATED ALWAYS AS (zeroblob(100000000)));"
                "INSERT INTO messages (topic_id, timestamp) VALUES (1, 1);",
}


DAMAGE = [
    # (--bag, topics (parent child), with {name} for a file of the `broken` fixture; the one line on stderr)
    ("{cut}", "", r"{cut}: cut off at byte \d+, inside the record at offset \d+ \(\d+ bytes long\)"),
    ("{cut_zstd}", "", r"{cut_zstd}: cut off at byte \d+, inside the record at offset \d+ \(\d+ bytes long\)"),
    ("{crc}", "", r"{crc}: the chunk at offset \d+ fails its CRC check"),
    ("{bad_zstd}", "", r"{bad_zstd}: the chunk at offset \d+ does not decompress \(zstd\) to the \d+ bytes it claims"),
    ("{bad_lz4}", "", r"{bad_lz4}: the chunk at offset \d+ does not decompress \(lz4\) to the \d+ bytes it claims"),
    ("{cut_db3}", "", r"{cut_db3}: not a readable rosbag2 sqlite3 file: it .+"),
    ("{plain}", "/rig/status " + CHILD_TOPIC,
     r"{plain}: topic /rig/status holds std_msgs/msg/String, not sensor_msgs/msg/PointCloud2"),
    ("{plain}", PARENT_TOPIC + " /rig/rear/points",
     r"{plain}: no sensor_msgs/msg/PointCloud2 topic /rig/rear/points in the recording; its "
     r"sensor_msgs/msg/PointCloud2 topics: /rig/child/points, /rig/parent/points"),
    ("{split}", PARENT_TOPIC + " /rig/rear/points",
     r"{split}: no sensor_msgs/msg/PointCloud2 topic /rig/rear/points in the recording; its "
     r"sensor_msgs/msg/PointCloud2 topics: /rig/child/points, /rig/parent/points"),
    ("{missing_split}", "", r"{missing_split}/metadata\.yaml names missing_1\.mcap, which is missing: "
                            r"No such file or directory"),
    ("{dir}/no_metadata", "", r"{dir}/no_metadata: a folder without a rosbag2 metadata\.yaml, not a recording"),
    ("{short}", "", r"{short}: the bag holds 50 usable pairs of %s and %s; 101 are needed" % (PARENT_TOPIC,
                                                                                            CHILD_TOPIC)),
    # Stamps that run backwards pair nothing: one line, not the synchroniser's warning at every start over.
    ("{reversed}", "", r"{reversed}: the bag holds 0 usable pairs of %s and %s; 101 are needed" % (PARENT_TOPIC,
                                                                                                  CHILD_TOPIC)),
    ("{recursive_messages}", "", r"{recursive_messages}: not a rosbag2 sqlite3 file: its messages is a view, not "
                                 r"the plain table a recorder writes"),
    ("{recursive_topics}", "", r"{recursive_topics}: not a rosbag2 sqlite3 file: its topics is a view, not the "
                               r"plain table a recorder writes"),
    ("{computed}", "", r"{computed}: not a rosbag2 sqlite3 file: its messages table has a computed column \(data\), "
                       r"which a recorder never writes"),
    ("{twice}", "", r"{twice}/metadata\.yaml line 6: key 'relative_file_paths' is given twice in one mapping"),
    ("{not_yaml}", "", r"{not_yaml}/metadata\.yaml line \d+: not YAML: .+"),
]


@pytest.mark.parametrize("recording, topics, line", DAMAGE, ids=[case[0] + " " + case[1] for case in DAMAGE])
def test_damaged_recording_is_one_line_and_exit_1(broken, recording, topics, line):
    parent, child = topics.split() if topics else (PARENT_TOPIC, CHILD_TOPIC)
    done = run(*QUICK, "--bag", recording.format(**broken), "--parent-topic", parent, "--child-topic", child)
    assert done.returncode == 1, done.stderr
    assert done.stdout == ""
    escaped = {name: re.escape(value) for name, value in broken.items()}
    assert re.fullmatch("ostrel_calibrate: " + line.format(**escaped) + "\n", done.stderr), done.stderr


def test_intact_start_of_a_cut_recording_is_used_up_to_the_cut(broken):
    # The cut lies in the last chunk, after the pairs the mean needs: they are read, the rest never is.
    cut_late = damaged(broken["long"], "cut_late.mcap", lambda data: data[:chunk_offsets(data)[-1] + 100])
    done = calibrate_bag(cut_late)
    assert done.returncode in (0, 2), done.stderr
    done = calibrate_bag(cut_late, "--all")
    assert done.returncode == 1
    assert re.fullmatch(r"ostrel_calibrate: .*cut_late\.mcap: cut off at byte \d+.*\n", done.stderr), done.stderr


# --- several children ---------------------------------------------------------------

OTHER_TOPIC, SILENT_TOPIC = "/rig/other/points", "/rig/silent/points"
RIG_TYPES = dict(TYPES, **{OTHER_TOPIC: CLOUD, SILENT_TOPIC: CLOUD})


def rig_messages(pairs):
    """messages(), with a second child (other points of the same sensor) 30 ms after the parent, and a third
    (the second's clouds again, told apart from the first child) that fell silent after its first ten clouds."""
    listed = messages(pairs)
    return (listed + [[OTHER_TOPIC, "other", 100 + index, 30000000] for index in range(pairs)] +
            [[SILENT_TOPIC, "other", 100 + index, 40000000] for index in range(10)])


@pytest.fixture(scope="module")
def rig_recordings(pcds):
    folder = pcds / "rig"
    folder.mkdir()
    other = read_pcd(pcds / "child.pcd")[4::8]
    raw = folder / "other.raw"
    raw.write_bytes(np.ascontiguousarray(other, dtype="<f4").tobytes())
    clouds = dict(CLOUDS, other=(other, str(raw)))
    listed = sorted(rig_messages(101), key=lambda m: (m[2], m[3]))
    split = folder / "split"
    split.mkdir()
    write_recording(split, "split_0.mcap", listed[:150], clouds, RIG_TYPES, compression="zstd")
    write_recording(split, "split_1.mcap", listed[150:], clouds, RIG_TYPES, compression="zstd")
    (split / "metadata.yaml").write_text(metadata_text(["split_0.mcap", "split_1.mcap"]))
    return {
        "mcap": write_recording(folder, "rig.mcap", listed, clouds, RIG_TYPES),
        "db3": write_db3(folder, "rig.db3", listed, clouds, RIG_TYPES),
        "rosbag2 folder": str(split),
        "metadata.yaml": str(split / "metadata.yaml"),
    }


def calibrate_rig(folder, recording, *topics):
    """The children of `topics` from `recording`, each from the guess QUICK gives one child."""
    rig = folder / "rig.yaml"
    rig.write_text("children:\n" + "".join("  - topic: %s\n    guess: %s\n" % (topic, list(GUESS))
                                           for topic in topics))
    return run(*QUICK[len(guess_options()):], "--rig", rig, "--bag", recording, "--parent-topic", PARENT_TOPIC)


def test_several_children_from_every_ros2_kind_report_alike(tmp_path, rig_recordings):
    single = calibrate_bag(rig_recordings["mcap"])
    reports = {}
    for kind, recording in rig_recordings.items():
        done = calibrate_rig(tmp_path, recording, CHILD_TOPIC, OTHER_TOPIC)
        assert done.returncode in (0, 2), (kind, done.stderr)
        assert "Loops (from the pairwise registrations, before the joint solve):" in done.stderr, kind
        assert "Joint solve (parent fixed, " in done.stderr, kind
        reports[kind] = done.stdout
    # The first child reads as it does alone; every kind gives the same report.
    assert reports["mcap"].startswith("=== child 1 of 2: %s ===\n" % CHILD_TOPIC + single.stdout)
    assert "=== child 2 of 2: %s ===\n" % OTHER_TOPIC in reports["mcap"]
    assert all(report == reports["mcap"] for report in reports.values())


@pytest.mark.parametrize("kind", ["mcap", "db3"])
def test_a_silent_child_topic_is_refused_before_the_first_child_is_calibrated(tmp_path, rig_recordings, kind):
    recording = rig_recordings[kind]
    done = calibrate_rig(tmp_path, recording, CHILD_TOPIC, SILENT_TOPIC)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == "ostrel_calibrate: %s: the bag holds 10 usable pairs of %s and %s; 101 are needed\n" % (
        recording, PARENT_TOPIC, SILENT_TOPIC)
