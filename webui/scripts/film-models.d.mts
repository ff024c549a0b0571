// Types of the model generator, for the page's tests.
export interface ModelMaterial {
  texture?: string;
  color?: [number, number, number];
  metallic: number;
  roughness: number;
  opacity?: number;
  ior?: number;
}
export const filmMaterials: Record<string, ModelMaterial>;
export const loupeMaterials: Record<string, ModelMaterial>;
export function buildFilmModels(): Record<string, Uint8Array>;
export function writeFilmModels(folder: string): string[];
