// Reads an IFC building model with web-ifc and answers its meshes. The
// program serves this worker under its strict policy, the one that lets
// WebAssembly run, which the page's own policy forbids; that policy also
// lets the worker reach no address, not even the program's, so the page
// hands it both the reader's module and the file's bytes in one message:
// {wasm: ArrayBuffer, ifc: ArrayBuffer}. The answer is {meshes: [{positions,
// normals, indices, color, id, type}]}, positions and normals by vertex and
// placed in the model, id and type those of the element the mesh draws
// ("1234", "IfcWall"), or {problem: text}.
import {IfcAPI} from '../vendor/ifc/web-ifc-api.js';

const MODULE = 'web-ifc.wasm';
let module = null;

// web-ifc asks for its module by address: it is given the bytes it was handed.
self.fetch = async (address) => {
  if (!String(address).endsWith(MODULE) || !module) throw new TypeError(`${address} cannot be reached from here`);
  return new Response(module, {headers: {'Content-Type': 'application/wasm'}});
};

function typeOf(api, model, id) {
  try {
    return String(api.GetNameFromTypeCode(api.GetLineType(model, id)) ?? '');
  } catch {
    return '';
  }
}

function meshesOf(api, model) {
  const meshes = [];
  api.StreamAllMeshes(model, (mesh) => {
    const id = String(mesh.expressID);
    const type = typeOf(api, model, mesh.expressID);
    for (let i = 0; i < mesh.geometries.size(); i += 1) {
      const placed = mesh.geometries.get(i);
      const geometry = api.GetGeometry(model, placed.geometryExpressID);
      // The arrays are views of the reader's memory: copied before it is freed.
      const vertices = api.GetVertexArray(geometry.GetVertexData(), geometry.GetVertexDataSize());
      const indices = api.GetIndexArray(geometry.GetIndexData(), geometry.GetIndexDataSize()).slice();
      geometry.delete();
      // Placed where the model puts them: m is column-major, and turns
      // normals by its rotation alone.
      const m = placed.flatTransformation;
      const count = vertices.length / 6;
      const positions = new Float32Array(count * 3);
      const normals = new Float32Array(count * 3);
      for (let v = 0; v < count; v += 1) {
        const [x, y, z, nx, ny, nz] = vertices.subarray(v * 6, v * 6 + 6);
        for (let row = 0; row < 3; row += 1) {
          positions[v * 3 + row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
          normals[v * 3 + row] = m[row] * nx + m[4 + row] * ny + m[8 + row] * nz;
        }
      }
      const {x, y, z, w} = placed.color;
      meshes.push({positions, normals, indices, color: [x, y, z, w], id, type});
    }
  });
  return meshes;
}

self.onmessage = async ({data}) => {
  let answer;
  try {
    module = data.wasm;
    const api = new IfcAPI();
    await api.Init((name) => name, true);
    let model;
    try {
      model = api.OpenModel(new Uint8Array(data.ifc));
    } catch {
      model = -1;
    }
    if (model < 0) {
      answer = {problem: 'This file is not an IFC building model, so it cannot be drawn.'};
    } else {
      const meshes = meshesOf(api, model);
      api.CloseModel(model);
      answer = meshes.length ? {meshes} : {problem: 'This building model holds no shapes to draw.'};
    }
  } catch (error) {
    answer = {problem: `This building model could not be read: ${String(error?.message ?? error)}`};
  }
  const moved = (answer.meshes ?? []).flatMap((mesh) => [mesh.positions.buffer, mesh.normals.buffer, mesh.indices.buffer]);
  self.postMessage(answer, moved);
};
