// Draws the brand logo, public/zonvia-logo.png: 1024 x 1024, 8-bit RGB, not interlaced.
// Run with `node scripts/make-logo.mjs` after changing the drawing; the PNG is committed.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const size = 1024;

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

// Signed distance to a rounded rectangle centred on (cx, cy).
function roundedBox(x, y, cx, cy, halfW, halfH, radius) {
  const qx = Math.abs(x - cx) - halfW + radius;
  const qy = Math.abs(y - cy) - halfH + radius;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

function segment(x, y, ax, ay, bx, by) {
  const px = x - ax,
    py = y - ay,
    dx = bx - ax,
    dy = by - ay;
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - t * dx, py - t * dy);
}

const coverage = (distance) => Math.max(0, Math.min(1, 0.5 - distance));
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

const deep = [18, 52, 68];
const teal = [8, 124, 168];
const paper = [253, 246, 223];
const fold = [229, 182, 51];
const ink = [33, 110, 98];
const shadow = [10, 40, 52];

function pixel(x, y) {
  const glow = Math.min(1, Math.hypot(x - 300, y - 260) / 1000);
  let color = mix(teal, deep, glow);
  color = mix(color, shadow, 0.45 * coverage(roundedBox(x, y, 528, 540, 300, 320, 48) / 18));
  const note = roundedBox(x, y, 512, 512, 300, 320, 40);
  const cut = x + y - (812 + 832 - 190);
  if (note < 1 && cut < 1) color = mix(color, paper, coverage(Math.max(note, cut / Math.SQRT2)));
  const corner = Math.max(-cut / Math.SQRT2, x - 812, y - 832);
  if (corner < 1 && note < 1) color = mix(color, fold, coverage(Math.max(corner, note)));
  const strokes = [
    [330, 380, 700, 380],
    [330, 500, 700, 500],
    [330, 620, 560, 620],
  ];
  for (const [ax, ay, bx, by] of strokes) color = mix(color, ink, coverage(segment(x, y, ax, ay, bx, by) - 22));
  return color;
}

const rows = Buffer.alloc(size * (size * 3 + 1));
for (let y = 0; y < size; y++) {
  const row = y * (size * 3 + 1);
  rows[row] = 0;
  for (let x = 0; x < size; x++) {
    const [r, g, b] = pixel(x + 0.5, y + 0.5);
    rows[row + 1 + x * 3] = Math.round(r);
    rows[row + 2 + x * 3] = Math.round(g);
    rows[row + 3 + x * 3] = Math.round(b);
  }
}

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8; // bit depth
header[9] = 2; // truecolour, no alpha
header[10] = 0;
header[11] = 0;
header[12] = 0; // not interlaced

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("tEXt", Buffer.from("Software\0Vellumark logo script", "latin1")),
  chunk("IDAT", deflateSync(rows, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(new URL("../public/zonvia-logo.png", import.meta.url), png);
console.log(`zonvia-logo.png: ${png.length} bytes`);
