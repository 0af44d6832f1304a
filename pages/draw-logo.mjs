// Draws the product's logo: a gauge mark and the word TORVEL in stroked letters, anti-aliased,
// on a transparent 1593 x 278 canvas, written as an 8-bit RGBA PNG.
import { deflateSync } from 'node:zlib';

export const LOGO_WIDTH = 1593;
export const LOGO_HEIGHT = 278;

const ACCENT = [0x02, 0xb0, 0xfe];
const TEXT = [0xfa, 0xfa, 0xfb];

function segmentDistance(px, py, [ax, ay, bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const len = dx * dx + dy * dy;
  const t = len === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len));
  const x = ax + t * dx - px, y = ay + t * dy - py;
  return Math.sqrt(x * x + y * y);
}

function arc(cx, cy, r, from, to, steps = 32) {
  const points = [];
  for (let i = 0; i <= steps; i++) {
    const a = from + ((to - from) * i) / steps;
    points.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return points;
}

function polyline(points) {
  const segments = [];
  for (let i = 1; i < points.length; i++) segments.push([...points[i - 1], ...points[i]]);
  return segments;
}

// Letters on a grid: cap height H from `top`, stroke width S; each returns its segments and width.
function letters(H, S) {
  const h = S / 2;
  const mid = H * 0.54;
  return {
    T: (W = H * 0.74) => [[h, h, W - h, h], [W / 2, h, W / 2, H - h]],
    O: (W = H * 0.86) => {
      const r = W / 2 - h;
      return polyline([...arc(W / 2, h + r, r, Math.PI, 2 * Math.PI), ...arc(W / 2, H - h - r, r, 0, Math.PI), [h, h + r]]);
    },
    R: (W = H * 0.74) => {
      const rb = (mid - h) / 2;
      return [
        [h, h, h, H - h],
        ...polyline([[h, h], [W - h - rb, h], ...arc(W - h - rb, h + rb, rb, -Math.PI / 2, Math.PI / 2), [h, mid]]),
        [W * 0.48, mid, W - h, H - h],
      ];
    },
    V: (W = H * 0.8) => polyline([[h, h], [W / 2, H - h], [W - h, h]]),
    E: (W = H * 0.64) => [[h, h, h, H - h], [h, h, W - h, h], [h, mid - h / 2, W * 0.86 - h, mid - h / 2], [h, H - h, W - h, H - h]],
    L: (W = H * 0.6) => [[h, h, h, H - h], [h, H - h, W - h, H - h]],
  };
}

function widthOf(segments) {
  return Math.max(...segments.flatMap(([ax, , bx]) => [ax, bx]));
}

// Shapes: { segments, stroke, colour }, drawn in order (later over earlier).
function composition() {
  const H = 176, S = 30, gap = 44;
  const shapes = [];
  const markR = 104, markStroke = 26;
  const word = [];
  let x = 0;
  const glyphs = letters(H, S);
  for (const ch of 'TORVEL') {
    const segs = glyphs[ch]();
    word.push({ segs, x });
    x += widthOf(segs) + S / 2 + gap;
  }
  const wordWidth = x - gap;
  const markSize = 2 * markR + markStroke;
  const space = 70;
  const total = markSize + space + wordWidth;
  const left = 12;  // flush left, so the mark lines up with the heading below it
  const cx = left + markSize / 2, cy = LOGO_HEIGHT / 2;
  // The gauge: an open ring, a needle at two o'clock and a hub.
  shapes.push({ segments: polyline(arc(cx, cy, markR, Math.PI * 0.75, Math.PI * 2.25, 64)), stroke: markStroke, colour: ACCENT });
  const needle = -Math.PI / 5;
  shapes.push({ segments: [[cx, cy, cx + markR * 0.72 * Math.cos(needle), cy + markR * 0.72 * Math.sin(needle)]], stroke: 22, colour: TEXT });
  shapes.push({ segments: [[cx, cy, cx, cy]], stroke: 44, colour: TEXT });
  const wordLeft = left + markSize + space, top = (LOGO_HEIGHT - H) / 2;
  for (const { segs, x: gx } of word) {
    shapes.push({ segments: segs.map(([a, b, c, d]) => [a + wordLeft + gx, b + top, c + wordLeft + gx, d + top]), stroke: S, colour: TEXT });
  }
  return shapes;
}

function bounds(shape) {
  const pad = shape.stroke / 2 + 2;
  const xs = shape.segments.flatMap(([a, , c]) => [a, c]);
  const ys = shape.segments.flatMap(([, b, , d]) => [b, d]);
  return [Math.min(...xs) - pad, Math.min(...ys) - pad, Math.max(...xs) + pad, Math.max(...ys) + pad];
}

export function drawLogoPixels() {
  const rgba = new Float64Array(LOGO_WIDTH * LOGO_HEIGHT * 4);
  for (const shape of composition()) {
    const [x0, y0, x1, y1] = bounds(shape).map(Math.floor);
    for (let y = Math.max(0, y0); y <= Math.min(LOGO_HEIGHT - 1, y1); y++) {
      for (let x = Math.max(0, x0); x <= Math.min(LOGO_WIDTH - 1, x1); x++) {
        let d = Infinity;
        for (const s of shape.segments) d = Math.min(d, segmentDistance(x + 0.5, y + 0.5, s));
        const cover = Math.max(0, Math.min(1, shape.stroke / 2 - d + 0.5));
        if (cover === 0) continue;
        const i = (y * LOGO_WIDTH + x) * 4;
        const a = rgba[i + 3];
        const outA = cover + a * (1 - cover);
        for (let c = 0; c < 3; c++) rgba[i + c] = (shape.colour[c] * cover + rgba[i + c] * a * (1 - cover)) / outA;
        rgba[i + 3] = outA;
      }
    }
  }
  return rgba;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

export function drawLogo() {
  const pixels = drawLogoPixels();
  const raw = Buffer.alloc((LOGO_WIDTH * 4 + 1) * LOGO_HEIGHT);
  for (let y = 0; y < LOGO_HEIGHT; y++) {
    const row = y * (LOGO_WIDTH * 4 + 1);
    raw[row] = 0;  // no filter
    for (let x = 0; x < LOGO_WIDTH * 4; x++) {
      const v = pixels[y * LOGO_WIDTH * 4 + x];
      raw[row + 1 + x] = Math.round(x % 4 === 3 ? v * 255 : v);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(LOGO_WIDTH, 0);
  ihdr.writeUInt32BE(LOGO_HEIGHT, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);  // 8-bit RGBA, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
