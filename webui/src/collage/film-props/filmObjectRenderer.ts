// The WebGL side of the key-frame control's two props: loads a prop's USDZ model, prepares
// it (size, materials, lights, a soft studio environment) and draws it on demand. Loaded
// lazily the first time a prop is shown, so the page's own script carries none of three.js.

import {
  AmbientLight,
  Box3,
  DataTexture,
  DirectionalLight,
  EquirectangularReflectionMapping,
  Group,
  Mesh,
  MeshStandardMaterial,
  NeutralToneMapping,
  Object3D,
  OrthographicCamera,
  PerspectiveCamera,
  PMREMGenerator,
  RGBAFormat,
  SRGBColorSpace,
  Scene,
  Texture,
  UnsignedByteType,
  Vector3,
  WebGLRenderer,
  type Material,
} from "three";
import { unzipSync, zipSync, type Zippable } from "three/addons/libs/fflate.module.js";
import { USDLoader } from "three/addons/loaders/USDLoader.js";
import filmModelUrl from "../../assets/models/TesselFilm.usdz?url";
import loupeModelUrl from "../../assets/models/PreviewLoupe.usdz?url";

export type FilmPropKind = "cartridge" | "loupe";

export interface FilmPose {
  reveal: number;
  turn: number;
  tiltX: number;
  tiltY: number;
}

export interface FilmObjectRenderer {
  render(pose: FilmPose): void;
  dispose(): void;
}

// An array attribute with its values and its metadata on one line, e.g.
//   normal3f[] normals = [(0, 1, 0), ...] (interpolation = "faceVarying")
const singleLineInterpolation = /^(\s*[A-Za-z0-9_:]+\[\]\s+[A-Za-z0-9_:]+\s*=\s*\[.*\])\s*\(\s*interpolation\s*=\s*("[^"]*")\s*\)\s*$/;

/**
 * The USD reader takes a value's metadata only when it stands on lines of its own; rewrites
 * every single-line `interpolation` of the package's USDA layers into that form. Unchanged
 * packages come back as the very same bytes; changed ones are zipped again, uncompressed.
 */
export function patchUsdaInterpolation(bytes: Uint8Array): Uint8Array {
  const entries = unzipSync(bytes);
  let changed = false;
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();
  const out: Zippable = {};
  for (const [name, data] of Object.entries(entries)) {
    out[name] = [data, { level: 0 }];
    if (!name.endsWith(".usda")) continue;
    let touched = false;
    const lines = decoder.decode(data).split("\n");
    for (let i = 0; i < lines.length; i += 1) {
      const match = singleLineInterpolation.exec(lines[i]);
      if (!match) continue;
      lines[i] = `${match[1]} (\n${" ".repeat(16)}interpolation = ${match[2]}\n${" ".repeat(12)})`;
      touched = true;
    }
    if (touched) {
      out[name] = [encoder.encode(lines.join("\n")), { level: 0 }];
      changed = true;
    }
  }
  return changed ? zipSync(out, { level: 0 }) : bytes;
}

/** Scales the model so its largest side is 1 and centres its bounding box on the origin. */
export function fitModelToUnitBox(model: Object3D): void {
  model.updateMatrixWorld(true);
  const box = new Box3().setFromObject(model);
  const size = box.getSize(new Vector3());
  const largest = Math.max(size.x, size.y, size.z);
  if (!Number.isFinite(largest) || !(largest > 0)) throw new Error("Film model empty");
  const centre = box.getCenter(new Vector3());
  const k = 1 / largest;
  model.scale.multiplyScalar(k);
  model.position.sub(centre).multiplyScalar(k);
  model.updateMatrixWorld(true);
}

const modelUrls: Record<FilmPropKind, string> = { cartridge: filmModelUrl, loupe: loupeModelUrl };

// Brightness of the studio environment from straight down (0) to straight up (1).
const environmentCurve: [number, number][] = [
  [0, 0.24],
  [0.19, 0.88],
  [0.34, 0.35],
  [0.69, 0.7],
  [1, 0.18],
];

function curveAt(w: number): number {
  for (let i = 1; i < environmentCurve.length; i += 1) {
    const [x0, y0] = environmentCurve[i - 1];
    const [x1, y1] = environmentCurve[i];
    if (w <= x1) return y0 + ((y1 - y0) * (w - x0)) / (x1 - x0);
  }
  return environmentCurve[environmentCurve.length - 1][1];
}

export function environmentPixels(): Uint8Array {
  const width = 256;
  const height = 128;
  const pixels = new Uint8Array(width * height * 4);
  for (let r = 0; r < height; r += 1) {
    const grey = Math.round(255 * curveAt(r / (height - 1)));
    for (let c = 0; c < width; c += 1) {
      const i = (r * width + c) * 4;
      pixels[i] = pixels[i + 1] = pixels[i + 2] = grey;
      pixels[i + 3] = 255;
    }
  }
  return pixels;
}

// The canister's dark olive paint reads as charcoal; brighter colours (the amber band) stay.
const charcoalKey = "tessel-film-charcoal-v1";
function makeCharcoal(material: MeshStandardMaterial) {
  material.onBeforeCompile = (shader) => {
    shader.fragmentShader = shader.fragmentShader.replace(
      "#include <map_fragment>",
      [
        "#include <map_fragment>",
        "float tesselPeak = max(diffuseColor.r, max(diffuseColor.g, diffuseColor.b));",
        "if (tesselPeak < 0.2 && diffuseColor.g > 1.14 * diffuseColor.r && diffuseColor.g > 1.08 * diffuseColor.b) {",
        "  diffuseColor.rgb = vec3(dot(diffuseColor.rgb, vec3(0.2126, 0.7152, 0.0722)));",
        "}",
      ].join("\n"),
    );
  };
  material.customProgramCacheKey = () => charcoalKey;
}

function materialsOf(mesh: Mesh): Material[] {
  return Array.isArray(mesh.material) ? mesh.material : [mesh.material];
}

function isStandard(material: Material): material is MeshStandardMaterial {
  return (material as MeshStandardMaterial).isMeshStandardMaterial === true;
}

function freeModel(model: Object3D | null) {
  model?.traverse((object) => {
    const mesh = object as Mesh;
    if (!mesh.isMesh) return;
    mesh.geometry.dispose();
    for (const material of materialsOf(mesh)) {
      for (const value of Object.values(material)) {
        if (value instanceof Texture) {
          const image = value.image as unknown;
          if (typeof ImageBitmap !== "undefined" && image instanceof ImageBitmap) image.close();
          value.dispose();
        }
      }
      material.dispose();
    }
  });
}

function abortError(): Error {
  return new DOMException("The prop was removed", "AbortError");
}

async function loadModel(kind: FilmPropKind, signal: AbortSignal): Promise<Group> {
  const response = await fetch(modelUrls[kind], { signal });
  if (!response.ok) throw new Error("Film model unavailable");
  const bytes = patchUsdaInterpolation(new Uint8Array(await response.arrayBuffer()));
  const loader = new USDLoader();
  return new Promise<Group>((resolve, reject) => {
    try {
      loader.parse(bytes.slice().buffer, "", (group) => resolve(group as Group), reject);
    } catch (error) {
      reject(error);
    }
  });
}

export async function createFilmObjectRenderer(canvas: HTMLCanvasElement, kind: FilmPropKind, signal: AbortSignal): Promise<FilmObjectRenderer> {
  let renderer: WebGLRenderer | null = null;
  let model: Group | null = null;
  let environment: Texture | null = null;
  try {
    if (signal.aborted) throw abortError();
    renderer = new WebGLRenderer({ canvas, alpha: true, antialias: true, powerPreference: "low-power" });
    renderer.setClearColor(0x000000, 0);
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    renderer.outputColorSpace = SRGBColorSpace;
    renderer.toneMapping = NeutralToneMapping;
    renderer.toneMappingExposure = 1;

    const camera = kind === "cartridge" ? new OrthographicCamera(-0.58, 0.58, 0.58, -0.58, 0.01, 20) : new PerspectiveCamera(30, 1, 0.01, 20);

    model = (await loadModel(kind, signal)) ?? null;
    if (signal.aborted) throw abortError();
    if (!model) throw new Error("Film model empty");
    fitModelToUnitBox(model);

    let bead: Mesh | null = null;
    model.traverse((object) => {
      const mesh = object as Mesh;
      if (!mesh.isMesh) return;
      if (kind === "loupe" && (mesh.name === "Transparent_Flared_Stand" || mesh.name === "Polished_Bottom_Glass_Rim")) mesh.visible = false;
      if (mesh.name === "Hidden_Upper_Glass_Bead") bead = mesh;
      for (const material of materialsOf(mesh)) {
        if (!isStandard(material)) continue;
        if (kind === "cartridge") {
          if (mesh.name.includes("Barrel")) material.roughness = 0.24;
          else if (mesh.name.includes("Flange")) material.roughness = 0.2;
          makeCharcoal(material);
        } else {
          if (mesh.name === "Rounded_Black_Barrel") material.roughness = 0.36;
          if (material.transparent) material.depthWrite = false;
        }
      }
    });

    const scene = new Scene();
    const turntable = new Group();
    turntable.add(model);
    scene.add(turntable);

    const cartridge = kind === "cartridge";
    scene.add(new AmbientLight(0xffffff, (cartridge ? 0.55 : 0.38) * Math.PI));
    const key = new DirectionalLight(0xffffff, (cartridge ? 0.8 : 0.95) * Math.PI);
    if (cartridge) key.position.set(1, 1, 1);
    else key.position.set(-0.8, 1.3, 1.4);
    const fill = new DirectionalLight(0xdbe8ff, 0.32 * Math.PI);
    fill.position.set(1, 0.55, 0.75);
    scene.add(key, fill);

    const source = new DataTexture(environmentPixels(), 256, 128, RGBAFormat, UnsignedByteType);
    source.colorSpace = SRGBColorSpace;
    source.mapping = EquirectangularReflectionMapping;
    source.needsUpdate = true;
    const prefilter = new PMREMGenerator(renderer);
    environment = prefilter.fromEquirectangular(source).texture;
    source.dispose();
    prefilter.dispose();
    scene.environment = environment;
    scene.environmentIntensity = cartridge ? 0.42 : 0.6;

    const gl = renderer;
    const env = environment;
    const loaded = model;
    let width = 0;
    let height = 0;
    return {
      render(pose: FilmPose) {
        if (signal.aborted) return;
        const W = Math.max(1, canvas.clientWidth);
        const H = Math.max(1, canvas.clientHeight);
        if (W !== width || H !== height) {
          width = W;
          height = H;
          gl.setSize(W, H, false);
        }
        if (camera instanceof OrthographicCamera) {
          camera.left = (-0.58 * W) / H;
          camera.right = (0.58 * W) / H;
          camera.position.set(0, 0.2, 1.7);
        } else {
          const y = 0.58 + 1.72 * pose.reveal;
          const z = 1.7 - 1.52 * pose.reveal;
          camera.aspect = W / H;
          camera.position.set(0, y, z);
          camera.fov = (2 * Math.atan((0.62 - 0.2 * pose.reveal) / Math.hypot(y, z)) * 180) / Math.PI;
        }
        const glass = bead as Mesh | null;
        if (glass) {
          for (const material of materialsOf(glass)) {
            if (!material.transparent || material.depthWrite) {
              material.transparent = true;
              material.depthWrite = false;
              material.needsUpdate = true;
            }
            material.opacity = 0.025 * (1 - Math.min(1, pose.reveal / 0.55));
          }
        }
        camera.lookAt(0, 0, 0);
        camera.updateProjectionMatrix();
        turntable.rotation.set(pose.tiltX, pose.turn + pose.tiltY, 0);
        gl.render(scene, camera);
      },
      dispose() {
        freeModel(loaded);
        env.dispose();
        gl.dispose();
        gl.forceContextLoss();
      },
    };
  } catch (error) {
    freeModel(model);
    environment?.dispose();
    if (renderer) {
      renderer.dispose();
      renderer.forceContextLoss();
    }
    throw error;
  }
}
