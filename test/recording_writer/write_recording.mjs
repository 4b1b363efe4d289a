// Writes the ROS 2 recordings the tests read, with the reference MCAP writer
// and the ROS 2 CDR serializer, so that the reader is checked against writers
// it shares nothing with. Chunks are compressed by the zstd and lz4 tools.
//   node write_recording.mjs PLAN.json
// PLAN: {output, format: "mcap" | "cdr", compression: "none" | "zstd" | "lz4", chunk_size, use_chunks,
//        big_endian, lz4_frames (an lz4 chunk as that many frames one after the other),
//        channels_per_topic (each topic's messages spread over that many channels in turn), types: {topic: type}, clouds: {name: {frame_id, width, point_step,
//        fields: [[name, offset, datatype, count]], data: raw file}},
//        messages: [[topic, cloud name or text, sec, nanosec]]}
// "cdr" writes each serialized message as a little-endian u32 length and its bytes,
// for a writer of another storage to take.
import { execFileSync } from "node:child_process";
import { openSync, readFileSync, writeSync, closeSync } from "node:fs";

import { CdrWriter, EncapsulationKind } from "@foxglove/cdr";
import { McapWriter } from "@mcap/core";
import { parse } from "@foxglove/rosmsg";
import { MessageWriter } from "@foxglove/rosmsg2-serialization";

const DEFINITIONS = {
  "sensor_msgs/msg/PointCloud2": `std_msgs/Header header
uint32 height
uint32 width
PointField[] fields
bool is_bigendian
uint32 point_step
uint32 row_step
uint8[] data
bool is_dense
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
================================================================================
MSG: sensor_msgs/PointField
string name
uint32 offset
uint8 datatype
uint32 count
`,
  "std_msgs/msg/String": "string data\n",
};

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));

// The reference serializer writes little-endian CDR only: big-endian messages
// go through the same library's CDR writer, field by field in the message's order.
function writeBigEndianCloud(cloud) {
  const out = new CdrWriter({ kind: EncapsulationKind.CDR_BE });
  out.int32(cloud.header.stamp.sec).uint32(cloud.header.stamp.nanosec).string(cloud.header.frame_id);
  out.uint32(cloud.height).uint32(cloud.width).sequenceLength(cloud.fields.length);
  for (const field of cloud.fields) {
    out.string(field.name).uint32(field.offset).uint8(field.datatype).uint32(field.count);
  }
  out.uint8(cloud.is_bigendian ? 1 : 0).uint32(cloud.point_step).uint32(cloud.row_step);
  out.uint8Array(cloud.data, true).uint8(cloud.is_dense ? 1 : 0);
  return out.data;
}

const writers = {};
function serialize(type, message) {
  if (plan.big_endian && type === "sensor_msgs/msg/PointCloud2") {
    return writeBigEndianCloud(message);
  }
  writers[type] ??= new MessageWriter(parse(DEFINITIONS[type], { ros2: true }));
  return writers[type].writeMessage(message);
}

const clouds = {};
for (const [name, cloud] of Object.entries(plan.clouds ?? {})) {
  clouds[name] = {
    frame_id: cloud.frame_id,
    height: 1,
    width: cloud.width,
    fields: cloud.fields.map(([fieldName, offset, datatype, count]) => ({ name: fieldName, offset, datatype, count })),
    is_bigendian: false,
    point_step: cloud.point_step,
    row_step: cloud.point_step * cloud.width,
    data: new Uint8Array(readFileSync(cloud.data)),
    is_dense: true,
  };
}

function message(type, content, sec, nanosec) {
  if (type !== "sensor_msgs/msg/PointCloud2") {
    return { data: content };
  }
  const cloud = clouds[content];
  return { ...cloud, header: { stamp: { sec, nanosec }, frame_id: cloud.frame_id } };
}

function compressChunk(data) {
  if (plan.compression === "lz4" && (plan.lz4_frames ?? 1) > 1) {
    const frames = [];
    const step = Math.ceil(data.byteLength / plan.lz4_frames);
    for (let at = 0; at < data.byteLength; at += step) {
      frames.push(execFileSync("lz4", ["-q", "-c"], { input: data.subarray(at, at + step) }));
    }
    return { compression: "lz4", compressedData: Buffer.concat(frames) };
  }
  if (plan.compression === "zstd" || plan.compression === "lz4") {
    const tool = plan.compression === "zstd" ? ["zstd", ["-q", "-c"]] : ["lz4", ["-q", "-c"]];
    return { compression: plan.compression, compressedData: execFileSync(tool[0], tool[1], { input: data }) };
  }
  return { compression: "", compressedData: data };
}

async function writeMcap() {
  const file = openSync(plan.output, "w");
  let position = 0n;
  const writable = {
    write: async (buffer) => {
      writeSync(file, buffer);
      position += BigInt(buffer.byteLength);
    },
    position: () => position,
  };
  const writer = new McapWriter({
    writable,
    useChunks: plan.use_chunks ?? true,
    chunkSize: plan.chunk_size ?? 1024 * 1024,
    compressChunk,
  });
  await writer.start({ profile: "ros2", library: "ostrel tests" });
  const channels = {};
  for (const [topic, type] of Object.entries(plan.types)) {
    const schemaId = await writer.registerSchema({
      name: type,
      encoding: "ros2msg",
      data: new TextEncoder().encode(DEFINITIONS[type]),
    });
    channels[topic] = [];
    for (let copy = 0; copy < (plan.channels_per_topic ?? 1); ++copy) {
      channels[topic].push(await writer.registerChannel({
        topic,
        schemaId,
        messageEncoding: "cdr",
        metadata: new Map([["offered_qos_profiles", ""]]),
      }));
    }
  }
  let sequence = 0;
  const sent = {};
  for (const [topic, content, sec, nanosec] of plan.messages) {
    const time = BigInt(sec) * 1000000000n + BigInt(nanosec);
    sent[topic] = (sent[topic] ?? -1) + 1;
    await writer.addMessage({
      channelId: channels[topic][sent[topic] % channels[topic].length],
      sequence: sequence++,
      logTime: time,
      publishTime: time,
      data: serialize(plan.types[topic], message(plan.types[topic], content, sec, nanosec)),
    });
  }
  await writer.end();
  closeSync(file);
}

function writeCdr() {
  const file = openSync(plan.output, "w");
  for (const [topic, content, sec, nanosec] of plan.messages) {
    const bytes = serialize(plan.types[topic], message(plan.types[topic], content, sec, nanosec));
    const length = Buffer.alloc(4);
    length.writeUInt32LE(bytes.byteLength);
    writeSync(file, length);
    writeSync(file, bytes);
  }
  closeSync(file);
}

if (plan.format === "cdr") {
  writeCdr();
} else {
  await writeMcap();
}
