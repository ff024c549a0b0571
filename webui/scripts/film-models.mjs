// Makes the two models of the key-frame control's props: the film canister "TesselFilm"
// and the loupe "PreviewLoupe", each a USDZ package (an uncompressed zip whose file data
// starts on 64-byte boundaries) holding one USDA layer and one base-colour texture drawn
// here. Everything is computed from fixed numbers, so two runs give the same bytes.
//
//   node scripts/film-models.mjs [OUTPUT_FOLDER]   (default: src/assets/models)

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
// The compressor inside the pinned three.js, written in plain JavaScript: its output depends on
// nothing but its own code, where Node's zlib differs between builds of Node and machines.
import { zlibSync } from "three/addons/libs/fflate.module.js";

// ---- numbers and text ------------------------------------------------------------------------

/** A number as the layer writes it: at most 4 decimals, no trailing zeros, no "-0". */
function num(value) {
  const text = String(Number(value.toFixed(4)));
  return text === "-0" ? "0" : text;
}

const vec = (values) => `(${values.map(num).join(", ")})`;
const list = (items) => `[${items.join(", ")}]`;

// ---- meshes ----------------------------------------------------------------------------------

/**
 * A surface of revolution about Y. `profile` lists (radius, y) points from one end to the
 * other; the surface faces away from the axis when the profile runs upwards on the outside.
 * A profile that runs counter-clockwise in the (radius, y) plane faces outwards. Texture
 * coordinates: u around (0.5 faces +Z), v along the profile by its length.
 */
function lathe(profile, segments, { smooth = false } = {}) {
  const points = [];
  const lengths = [0];
  for (let i = 1; i < profile.length; i += 1) {
    const [r0, y0] = profile[i - 1];
    const [r1, y1] = profile[i];
    lengths.push(lengths[i - 1] + Math.hypot(r1 - r0, y1 - y0));
  }
  const total = lengths[lengths.length - 1] || 1;
  const angle = (s) => (2 * Math.PI * s) / segments;
  // Columns run from the back (-Z) through -X to the front and back through +X.
  const at = (r, y, s) => [-r * Math.sin(angle(s)), y, -r * Math.cos(angle(s))];
  for (let s = 0; s < segments; s += 1) {
    for (const [r, y] of profile) points.push(at(r, y, s));
  }
  const rows = profile.length;
  const counts = [];
  const indices = [];
  const normals = [];
  const st = [];
  // The outward normal of the profile from point a to point b: to the right of its way.
  const sideNormal = (a, b) => {
    const nr = profile[b][1] - profile[a][1];
    const ny = -(profile[b][0] - profile[a][0]);
    const len = Math.hypot(nr, ny) || 1;
    return [nr / len, ny / len];
  };
  for (let s = 0; s < segments; s += 1) {
    const next = (s + 1) % segments;
    for (let i = 0; i + 1 < rows; i += 1) {
      // Counter-clockwise seen from outside: the lower edge left to right, then the upper.
      const corners = [
        [s, i],
        [next, i],
        [next, i + 1],
        [s, i + 1],
      ];
      counts.push(4);
      for (const [c, row] of corners) {
        indices.push(c * rows + row);
        // Smooth surfaces blend the neighbouring sides; others keep their edges sharp.
        const [nr, ny] = smooth ? sideNormal(Math.max(0, row - 1), Math.min(rows - 1, row + 1)) : sideNormal(i, i + 1);
        normals.push([-nr * Math.sin(angle(c)), ny, -nr * Math.cos(angle(c))]);
        const u = c === next && next === 0 ? 1 : c / segments;
        st.push([u, lengths[row] / total]);
      }
    }
  }
  return { points, counts, indices, normals, st };
}

/** An axis-aligned box from its centre and size, one quad per side. */
function box([cx, cy, cz], [sx, sy, sz]) {
  const points = [];
  for (const x of [-1, 1]) for (const y of [-1, 1]) for (const z of [-1, 1]) points.push([cx + (x * sx) / 2, cy + (y * sy) / 2, cz + (z * sz) / 2]);
  const id = (x, y, z) => (x > 0 ? 4 : 0) + (y > 0 ? 2 : 0) + (z > 0 ? 1 : 0);
  const sides = [
    [[1, 0, 0], [id(1, -1, -1), id(1, 1, -1), id(1, 1, 1), id(1, -1, 1)]],
    [[-1, 0, 0], [id(-1, -1, -1), id(-1, -1, 1), id(-1, 1, 1), id(-1, 1, -1)]],
    [[0, 1, 0], [id(-1, 1, -1), id(-1, 1, 1), id(1, 1, 1), id(1, 1, -1)]],
    [[0, -1, 0], [id(-1, -1, -1), id(1, -1, -1), id(1, -1, 1), id(-1, -1, 1)]],
    [[0, 0, 1], [id(-1, -1, 1), id(1, -1, 1), id(1, 1, 1), id(-1, 1, 1)]],
    [[0, 0, -1], [id(-1, -1, -1), id(-1, 1, -1), id(1, 1, -1), id(1, -1, -1)]],
  ];
  const counts = [];
  const indices = [];
  const normals = [];
  const st = [];
  const uv = [[0, 0], [1, 0], [1, 1], [0, 1]];
  for (const [normal, quad] of sides) {
    counts.push(4);
    quad.forEach((index, k) => {
      indices.push(index);
      normals.push(normal);
      st.push(uv[k]);
    });
  }
  return { points, counts, indices, normals, st };
}

/** A ring of round section (a torus) about Y: radius R, tube radius t, at height y. */
function torus(R, t, y, segments, sides = 12) {
  const profile = [];
  for (let k = 0; k <= sides; k += 1) {
    const a = -Math.PI / 2 + (2 * Math.PI * k) / sides;
    profile.push([R + t * Math.cos(a), y + t * Math.sin(a)]);
  }
  return lathe(profile, segments, { smooth: true });
}

/** A flat washer about Y between radii r0 < r1, from y0 to y1, closed on all four sides. */
function washer(r0, r1, y0, y1, segments) {
  return lathe(
    [
      [r0, y0],
      [r1, y0],
      [r1, y1],
      [r0, y1],
      [r0, y0],
    ],
    segments,
  );
}

// ---- materials and layers --------------------------------------------------------------------

function materialText(root, name, m, indent) {
  const pad = " ".repeat(indent);
  const base = `/${root}/Materials/${name}`;
  const lines = [
    `${pad}def Material "${name}"`,
    `${pad}{`,
    `${pad}    token outputs:surface.connect = <${base}/PreviewSurface.outputs:surface>`,
    "",
    `${pad}    def Shader "PreviewSurface"`,
    `${pad}    {`,
    `${pad}        uniform token info:id = "UsdPreviewSurface"`,
  ];
  if (m.texture) lines.push(`${pad}        color3f inputs:diffuseColor.connect = <${base}/BaseColor.outputs:rgb>`);
  else lines.push(`${pad}        color3f inputs:diffuseColor = ${vec(m.color)}`);
  if (m.ior !== undefined) lines.push(`${pad}        float inputs:ior = ${num(m.ior)}`);
  lines.push(`${pad}        float inputs:metallic = ${num(m.metallic)}`);
  if (m.opacity !== undefined) lines.push(`${pad}        float inputs:opacity = ${num(m.opacity)}`);
  lines.push(`${pad}        float inputs:roughness = ${num(m.roughness)}`);
  lines.push(`${pad}        token outputs:surface`);
  lines.push(`${pad}    }`);
  if (m.texture) {
    lines.push(
      "",
      `${pad}    def Shader "TexCoords"`,
      `${pad}    {`,
      `${pad}        uniform token info:id = "UsdPrimvarReader_float2"`,
      `${pad}        string inputs:varname = "st"`,
      `${pad}        float2 outputs:result`,
      `${pad}    }`,
      "",
      `${pad}    def Shader "BaseColor"`,
      `${pad}    {`,
      `${pad}        uniform token info:id = "UsdUVTexture"`,
      `${pad}        asset inputs:file = @${m.texture}@`,
      `${pad}        float2 inputs:st.connect = <${base}/TexCoords.outputs:result>`,
      `${pad}        token inputs:sourceColorSpace = "sRGB"`,
      `${pad}        token inputs:wrapS = "repeat"`,
      `${pad}        token inputs:wrapT = "clamp"`,
      `${pad}        float3 outputs:rgb`,
      `${pad}    }`,
    );
  }
  lines.push(`${pad}}`);
  return lines.join("\n");
}

/**
 * One mesh prim. `metadataOnOwnLines` chooses how the `interpolation` metadata of the
 * per-face-vertex arrays is written: on the declaration's own line, or on lines of its own.
 */
function meshText(root, name, material, mesh, metadataOnOwnLines, textured) {
  const pad = "        ";
  const faceVarying = metadataOnOwnLines ? ` (\n                interpolation = "faceVarying"\n            )` : ` (interpolation = "faceVarying")`;
  const lines = [
    `    def Mesh "${name}" (`,
    `        prepend apiSchemas = ["MaterialBindingAPI"]`,
    `    )`,
    `    {`,
    `${pad}uniform bool doubleSided = 0`,
    `${pad}int[] faceVertexCounts = ${list(mesh.counts.map(String))}`,
    `${pad}int[] faceVertexIndices = ${list(mesh.indices.map(String))}`,
    `${pad}rel material:binding = </${root}/Materials/${material}>`,
    `${pad}normal3f[] normals = ${list(mesh.normals.map(vec))}${faceVarying}`,
    `${pad}point3f[] points = ${list(mesh.points.map(vec))}`,
  ];
  if (textured) lines.push(`${pad}texCoord2f[] primvars:st = ${list(mesh.st.map(vec))}${faceVarying}`);
  lines.push(`${pad}uniform token subdivisionScheme = "none"`, `    }`);
  return lines.join("\n");
}

function layerText({ root, metersPerUnit, materials, meshes, metadataOnOwnLines }) {
  const parts = [
    "#usda 1.0",
    "(",
    `    defaultPrim = "${root}"`,
    `    metersPerUnit = ${num(metersPerUnit)}`,
    `    upAxis = "Y"`,
    ")",
    "",
    `def Xform "${root}" (`,
    `    kind = "component"`,
    ")",
    "{",
    `    def Scope "Materials"`,
    "    {",
    Object.entries(materials)
      .map(([name, m]) => materialText(root, name, m, 8))
      .join("\n\n"),
    "    }",
  ];
  for (const m of meshes) {
    parts.push("", meshText(root, m.name, m.material, m.mesh, metadataOnOwnLines, !!materials[m.material].texture));
  }
  parts.push("}", "");
  return parts.join("\n");
}

// ---- pictures --------------------------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** An 8-bit RGB PNG of the picture (rows top to bottom). */
function encodePng(picture) {
  const { width, height, pixels } = picture;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width * 3 + 1)] = 0;
    pixels.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", Buffer.from(zlibSync(raw, { level: 9 }))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function picture(width, height, [r, g, b]) {
  const pixels = Buffer.alloc(width * height * 3);
  for (let i = 0; i < pixels.length; i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  return { width, height, pixels };
}

function fill(pic, x0, y0, x1, y1, [r, g, b]) {
  for (let y = Math.max(0, Math.round(y0)); y < Math.min(pic.height, Math.round(y1)); y += 1) {
    for (let x = Math.max(0, Math.round(x0)); x < Math.min(pic.width, Math.round(x1)); x += 1) {
      const i = (y * pic.width + x) * 3;
      pic.pixels[i] = r;
      pic.pixels[i + 1] = g;
      pic.pixels[i + 2] = b;
    }
  }
}

// A 5 x 7 pixel font with the few letters the labels need.
const glyphs = {
  T: ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
  e: [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
  s: [".....", ".....", ".####", "#....", ".###.", "....#", "####."],
  l: [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
  M: ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
  O: [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
  I: [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
  N: ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
  P: ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
  R: ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
  E: ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
  V: ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
  W: ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
  1: ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
  0: [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
  "×": [".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "....."],
  " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
};

/**
 * Text in the pixel font with cells of `scale` pixels. `vertical` sets it reading top to
 * bottom (turned a quarter clockwise), the way a canister's label runs along its height.
 */
function text(pic, words, x, y, scale, colour, { vertical = false } = {}) {
  let cursor = 0;
  for (const ch of words) {
    const rows = glyphs[ch];
    for (let gy = 0; gy < 7; gy += 1) {
      for (let gx = 0; gx < 5; gx += 1) {
        if (rows[gy][gx] !== "#") continue;
        if (vertical) {
          // Turned clockwise: glyph x runs down the picture, glyph y runs right to left.
          const px = x + (6 - gy) * scale;
          const py = y + cursor + gx * scale;
          fill(pic, px, py, px + scale, py + scale, colour);
        } else {
          const px = x + cursor + gx * scale;
          const py = y + gy * scale;
          fill(pic, px, py, px + scale, py + scale, colour);
        }
      }
    }
    cursor += 6 * scale;
  }
  return cursor - scale;
}

function filmLabel() {
  const olive = [74, 86, 50];
  const pic = picture(2048, 1024, olive);
  // Fine horizontal ribs of a slightly darker paint, and a darker rim at both ends.
  for (let y = 0; y < 1024; y += 16) fill(pic, 0, y, 2048, y + 3, [66, 77, 44]);
  fill(pic, 0, 0, 2048, 40, [52, 61, 36]);
  fill(pic, 0, 984, 2048, 1024, [52, 61, 36]);
  // The amber band faces the front (u = 0.5) and runs the whole height between the rims.
  const bandLeft = 1024 - 190;
  const bandRight = 1024 + 190;
  fill(pic, bandLeft, 40, bandRight, 984, [232, 183, 72]);
  fill(pic, bandLeft, 40, bandLeft + 6, 984, [196, 150, 56]);
  fill(pic, bandRight - 6, 40, bandRight, 984, [196, 150, 56]);
  // "Tessel" large and dark along the band, read top to bottom.
  const big = 22;
  const length = 6 * 6 * big - big;
  text(pic, "Tessel", 1024 - (7 * big) / 2, 512 - length / 2, big, [25, 23, 17], { vertical: true });
  // MOTION small, light olive, on the label to the right of the band.
  const small = 9;
  const motion = 6 * 6 * small - small;
  text(pic, "MOTION", bandRight + 70, 512 - motion / 2, small, [168, 178, 118], { vertical: true });
  return pic;
}

function loupeGrip() {
  const pic = picture(512, 128, [38, 39, 41]);
  // Knurled grip: thin vertical grooves, then the faint print.
  for (let x = 0; x < 512; x += 8) fill(pic, x, 0, x + 2, 128, [32, 33, 35]);
  const scale = 3;
  const words = "PREVIEW 10×";
  const width = words.length * 6 * scale - scale;
  fill(pic, 256 - width / 2 - 8, 64 - 14, 256 + width / 2 + 8, 64 + 14, [38, 39, 41]);
  text(pic, words, 256 - width / 2, 64 - (7 * scale) / 2, scale, [74, 76, 80]);
  return pic;
}

// ---- the packages ----------------------------------------------------------------------------

/** A zip without compression whose file data starts on 64-byte boundaries (USDZ's rule). */
function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(data);
    // The padding goes into an extra field (id 0x1986) of the local header.
    const pad = (64 - ((offset + 30 + nameBytes.length + 4) % 64)) % 64;
    const extra = Buffer.alloc(4 + pad);
    extra.writeUInt16LE(0x1986, 0);
    extra.writeUInt16LE(pad, 2);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0, 6); // flags
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt16LE(0, 10); // time 00:00
    local.writeUInt16LE(0x21, 12); // date 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(extra.length, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4); // made by
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0, 8);
    central.writeUInt16LE(0, 10);
    central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBytes);
    locals.push(local, nameBytes, extra, data);
    offset += 30 + nameBytes.length + extra.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// ---- the two models --------------------------------------------------------------------------

/** The canister, in millimetres: flanges 31.5 across, 48.3 high with the spool hub. */
export const filmMaterials = {
  Printed_Enamel: { texture: "textures/tessel_barrel_basecolor.png", metallic: 0.12, roughness: 0.52 },
  Olive_Enamel: { color: [0.055, 0.068, 0.034], metallic: 0.35, roughness: 0.34 },
  Spool_Polymer: { color: [0.032, 0.036, 0.026], metallic: 0, roughness: 0.72 },
  Exit_Port: { color: [0.044, 0.052, 0.03], metallic: 0.22, roughness: 0.48 },
  Light_Seal: { color: [0.028, 0.032, 0.02], metallic: 0, roughness: 0.94 },
  Film_Tongue: { color: [0.07, 0.074, 0.04], metallic: 0, roughness: 0.42 },
  Seam: { color: [0.05, 0.06, 0.032], metallic: 0.3, roughness: 0.4 },
};

function filmMeshes() {
  const seg = 48;
  const flange = (sign) => {
    // Rolled lip: out from the barrel, round over and back in to the hub, closing the end.
    const y0 = 19 * sign;
    const profile = [
      [12.5, y0],
      [15.2, y0],
      [15.75, y0 + 0.45 * sign],
      [15.6, y0 + 1.05 * sign],
      [15.0, y0 + 1.5 * sign],
      [4.2, y0 + 1.5 * sign],
    ];
    return lathe(sign > 0 ? profile : profile.slice().reverse(), seg);
  };
  return [
    { name: "Cartridge_Barrel", material: "Printed_Enamel", mesh: lathe([[12.5, -19], [12.5, 19]], 64) },
    { name: "Top_Rolled_Flange", material: "Olive_Enamel", mesh: flange(1) },
    { name: "Bottom_Rolled_Flange", material: "Olive_Enamel", mesh: flange(-1) },
    { name: "Top_Stamp_Ring", material: "Olive_Enamel", mesh: washer(6, 11.5, 20.5, 20.8, seg) },
    { name: "Bottom_Stamp_Ring", material: "Olive_Enamel", mesh: washer(6, 11.5, -20.8, -20.5, seg) },
    { name: "Upper_Spool_Hub", material: "Spool_Polymer", mesh: washer(1.6, 4.2, 20.5, 26, seg) },
    { name: "Lower_Winding_Socket", material: "Spool_Polymer", mesh: washer(2.2, 5, -22.3, -20.5, seg) },
    { name: "Spool_Recess_Key", material: "Spool_Polymer", mesh: box([0, 25.2, 0], [3.2, 1.6, 1]) },
    { name: "Exit_Port_Front_Lip", material: "Exit_Port", mesh: box([13.4, 0, 1.6], [2.6, 30, 1.2]) },
    { name: "Exit_Port_Back_Lip", material: "Exit_Port", mesh: box([13.4, 0, -1.6], [2.6, 30, 1.2]) },
    { name: "Exit_Port_Upper_Bridge", material: "Exit_Port", mesh: box([13.4, 15.6, 0], [2.6, 1.2, 4.4]) },
    { name: "Exit_Port_Lower_Bridge", material: "Exit_Port", mesh: box([13.4, -15.6, 0], [2.6, 1.2, 4.4]) },
    { name: "Light_Seal_Felt", material: "Light_Seal", mesh: box([13.9, 0, 0], [1.4, 30, 2]) },
    { name: "Short_Film_Tongue", material: "Film_Tongue", mesh: box([19, 0, 0], [10.4, 24, 0.16]) },
    { name: "Rear_Shell_Lap_Seam", material: "Seam", mesh: box([0, 0, -12.65], [2.4, 38, 0.5]) },
  ];
}

/** The loupe, in centimetres: the stand 6.3 across, 5.2 high with the lens on top. */
export const loupeMaterials = {
  Rubber: { texture: "textures/barrel_basecolor.png", metallic: 0, roughness: 0.82 },
  ClearGlass: { color: [0.88, 0.93, 0.93], metallic: 0, roughness: 0.06, opacity: 0.22, ior: 1.5 },
  BottomFrostedEdge: { color: [0.78, 0.84, 0.84], metallic: 0, roughness: 0.45, opacity: 0.5 },
  TopClearEdge: { color: [0.94, 0.96, 1], metallic: 0, roughness: 0.05, opacity: 0.3, ior: 1.5 },
  AnodizedBlack: { color: [0.018, 0.018, 0.02], metallic: 0.6, roughness: 0.35 },
  SatinGraphite: { color: [0.07, 0.07, 0.075], metallic: 0.4, roughness: 0.5 },
  CoatedLens: { color: [0.72, 0.8, 0.86], metallic: 0, roughness: 0.03, opacity: 0.35, ior: 1.52 },
  VioletCoating: { color: [0.3, 0.2, 0.62], metallic: 0.5, roughness: 0.2, opacity: 0.85 },
};

function loupeMeshes() {
  const seg = 48;
  const dome = [];
  for (let k = 0; k <= 8; k += 1) {
    const a = (Math.PI / 2) * (k / 8);
    dome.push([1.6 * Math.cos(a), 4.35 + 0.85 * Math.sin(a)]);
  }
  dome[dome.length - 1][0] = 0;
  return [
    { name: "Transparent_Flared_Stand", material: "ClearGlass", mesh: lathe([[3.15, 0.05], [2.9, 0.5], [2.6, 1.1], [2.3, 1.7]], seg) },
    { name: "Polished_Bottom_Glass_Rim", material: "BottomFrostedEdge", mesh: torus(3.05, 0.1, 0.1, seg) },
    { name: "Rounded_Black_Barrel", material: "Rubber", mesh: lathe([[2.3, 1.7], [2.3, 4.0], [2.2, 4.2], [2.0, 4.28]], seg) },
    { name: "Hidden_Upper_Glass_Bead", material: "TopClearEdge", mesh: torus(2.18, 0.12, 4.3, seg) },
    { name: "Inner_Lens_Retainer", material: "AnodizedBlack", mesh: washer(1.62, 2.0, 4.2, 4.4, seg) },
    { name: "Aperture_Hairline", material: "SatinGraphite", mesh: washer(1.55, 1.62, 4.28, 4.42, seg) },
    { name: "Convex_Coated_Optical_Lens", material: "CoatedLens", mesh: lathe(dome, seg, { smooth: true }) },
    { name: "Blue_Violet_Lens_Edge", material: "VioletCoating", mesh: torus(1.6, 0.06, 4.36, seg, 8) },
  ];
}

/** Both packages as { file name: bytes }. */
export function buildFilmModels() {
  const film = layerText({ root: "TesselFilm", metersPerUnit: 0.001, materials: filmMaterials, meshes: filmMeshes(), metadataOnOwnLines: false });
  const loupe = layerText({ root: "PreviewLoupe", metersPerUnit: 0.01, materials: loupeMaterials, meshes: loupeMeshes(), metadataOnOwnLines: true });
  return {
    "TesselFilm.usdz": storedZip([
      { name: "tessel_film.usda", data: Buffer.from(film, "utf8") },
      { name: "textures/tessel_barrel_basecolor.png", data: encodePng(filmLabel()) },
    ]),
    "PreviewLoupe.usdz": storedZip([
      { name: "PreviewLoupe.usda", data: Buffer.from(loupe, "utf8") },
      { name: "textures/barrel_basecolor.png", data: encodePng(loupeGrip()) },
    ]),
  };
}

export function writeFilmModels(folder) {
  mkdirSync(folder, { recursive: true });
  const models = buildFilmModels();
  for (const [name, bytes] of Object.entries(models)) writeFileSync(path.join(folder, name), bytes);
  return Object.keys(models).map((name) => path.join(folder, name));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const folder = process.argv[2] ?? path.join(here, "..", "src", "assets", "models");
  for (const file of writeFilmModels(folder)) console.log(file);
}
