// An IFC building model drawn by three.js in the file viewers' frame:
// web-ifc reads the file in a worker (ifc_worker.js, served by the program
// as ext/ifc-worker.js under the policy that lets WebAssembly run), and the
// frame draws the meshes it answers. Dragging turns the view around the
// model; a click picks the element under it. three.js and web-ifc are the
// page's vendor files (vendor/three/, vendor/ifc/), loaded on first use. The
// frame reaches no address, so the page reads the reader's module
// (readerModule) and hands its bytes over with the file's text.
import {h} from './dom.js';

const BACKGROUND = 0xf3f4f1;
const WORKER = '../ext/ifc-worker.js';
const READER = '../vendor/ifc/web-ifc.wasm';
let library = null;
const live = new Set(); // renderers drawn, each freed once its canvas has left the page

function three() {
  library ??= import('../vendor/three/three.module.js');
  return library;
}

// The reader's module: a tree built without web-ifc answers 404.
export async function readerModule() {
  const answer = await fetch(new URL(READER, import.meta.url));
  if (!answer.ok) throw new Error(`${answer.status}`);
  return answer.arrayBuffer();
}

// The reader at work, if any: the view shows one model at a time, so a
// model opened while another is read ends the first one's reader.
let reading = null;

// {meshes} or {problem} of the IFC text, read in a worker of its own that
// ends with its answer, or when another model is opened.
function parsed(wasm, text) {
  reading?.();
  const ifc = new TextEncoder().encode(text).buffer;
  const worker = new Worker(new URL(WORKER, import.meta.url), {type: 'module'});
  let stop;
  const answer = new Promise((resolve) => {
    worker.onmessage = ({data}) => resolve(data);
    worker.onerror = (event) => {
      event.preventDefault();
      resolve({problem: 'The building model reader did not start here.'});
    };
    stop = () => resolve({problem: 'Another file was opened before this building model was read.'});
  });
  reading = stop;
  worker.postMessage({wasm, ifc}, [wasm, ifc]);
  return answer.finally(() => {
    worker.terminate();
    if (reading === stop) reading = null;
  });
}

// An element that shows the IFC model of `text` once drawn, read with the
// reader's module `wasm` (null: there is none). `told` hears what became of
// it: shown(), failed(sentence), and selected({id, geometry_type}) of the
// element picked.
export function ifcModelOf(text, wasm, told = {}) {
  const root = h('section', {class: 'model-view'}, h('p', {class: 'tone-muted'}, 'Reading the building model…'));
  draw(root, text, wasm, told);
  return root;
}

function failed(root, told, tone, sentence) {
  root.replaceChildren(h('p', {class: `model-problem ${tone}`}, sentence));
  told.failed?.(sentence);
}

async function draw(root, text, wasm, told) {
  for (const renderer of live) {
    if (!renderer.domElement.isConnected) {
      renderer.dispose();
      live.delete(renderer);
    }
  }
  let found;
  try {
    if (!(wasm instanceof ArrayBuffer)) throw new Error('no reader');
    found = await three();
  } catch {
    failed(root, told, 'tone-warning', 'The building model viewer is not part of this program.');
    return;
  }
  const answer = await parsed(wasm, text);
  if (answer.problem) {
    failed(root, told, 'tone-warning', answer.problem);
    return;
  }
  const canvas = h('canvas', {class: 'model-canvas'});
  root.replaceChildren(canvas);
  try {
    show(found, canvas, answer.meshes, told);
    root.dataset.drawn = 'true';
    told.shown?.();
  } catch (error) {
    failed(root, told, 'tone-error', `This building model could not be drawn here: ${String(error?.message ?? error)}`);
  }
}

function show(THREE, canvas, meshes, told) {
  const scene = new THREE.Scene();
  const group = new THREE.Group();
  for (const mesh of meshes) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(mesh.positions, 3));
    geometry.setAttribute('normal', new THREE.BufferAttribute(mesh.normals, 3));
    geometry.setIndex(new THREE.BufferAttribute(mesh.indices, 1));
    const [r, g, b, a] = mesh.color;
    const material = new THREE.MeshLambertMaterial({color: new THREE.Color(r, g, b), transparent: a < 1, opacity: a, side: THREE.DoubleSide});
    const drawn = new THREE.Mesh(geometry, material);
    drawn.userData = {id: mesh.id, type: mesh.type};
    group.add(drawn);
  }
  scene.add(group, new THREE.AmbientLight(0xffffff, 0.5));
  const sun = new THREE.DirectionalLight(0xffffff, 1.5);
  sun.position.set(1, 2, 3);
  scene.add(sun);

  const box = new THREE.Box3().setFromObject(group);
  const centre = box.getCenter(new THREE.Vector3());
  const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1e-3);
  const width = canvas.clientWidth || 640;
  const height = canvas.clientHeight || 400;
  const camera = new THREE.PerspectiveCamera(45, width / height, radius / 100, radius * 100);
  const renderer = new THREE.WebGLRenderer({canvas, antialias: true});
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setSize(width, height, false);
  renderer.setClearColor(BACKGROUND);
  live.add(renderer);

  // The camera on a sphere around the model's centre, turned by dragging.
  const at = {turn: Math.PI / 4, tilt: Math.PI / 6};
  // Far enough that the sphere around the model fits the view, with a margin.
  const distance = (1.2 * radius) / Math.sin(Math.PI / 8);
  const render = () => {
    camera.position.set(
      centre.x + distance * Math.cos(at.tilt) * Math.sin(at.turn),
      centre.y + distance * Math.sin(at.tilt),
      centre.z + distance * Math.cos(at.tilt) * Math.cos(at.turn),
    );
    camera.lookAt(centre);
    renderer.render(scene, camera);
  };
  // The element under a point of the canvas, as a picked selection.
  const ray = new THREE.Raycaster();
  const pick = (event) => {
    const box = canvas.getBoundingClientRect();
    const point = new THREE.Vector2(((event.clientX - box.left) / box.width) * 2 - 1, -((event.clientY - box.top) / box.height) * 2 + 1);
    ray.setFromCamera(point, camera);
    const [hit] = ray.intersectObjects(group.children, false);
    if (hit) told.selected?.({id: hit.object.userData.id, geometry_type: hit.object.userData.type});
  };
  canvas.addEventListener('pointerdown', (down) => {
    canvas.setPointerCapture(down.pointerId);
    let [x, y] = [down.clientX, down.clientY];
    let moved = 0;
    const move = (event) => {
      moved += Math.abs(event.clientX - x) + Math.abs(event.clientY - y);
      at.turn -= (event.clientX - x) * 0.01;
      at.tilt = Math.min(Math.PI / 2 - 0.01, Math.max(-Math.PI / 2 + 0.01, at.tilt + (event.clientY - y) * 0.01));
      [x, y] = [event.clientX, event.clientY];
      render();
    };
    canvas.addEventListener('pointermove', move);
    canvas.addEventListener(
      'pointerup',
      (up) => {
        canvas.removeEventListener('pointermove', move);
        // A drag turns the view; a click picks.
        if (moved < 4) pick(up);
      },
      {once: true},
    );
  });
  render();
}
