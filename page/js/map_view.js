// A GeoJSON map drawn by MapLibre on a blank style, in the file viewers'
// frame: the shapes alone over a plain background; a click picks the shape
// under it. The style names no tile server, sprite or font, so the map asks
// nothing of the network; MapLibre and its worker are the page's vendor
// files (vendor/maplibre/), loaded on first use, and its style sheet is one
// the frame's page links.
//
// A map of more points than the page draws is not handed to MapLibre: the
// view says how many it holds, and its source stays readable below.
import {h} from './dom.js';
import {PICKED_BYTES, bytesOf} from './focus.js';

export const POINTS_AT_MOST = 200_000;
const SHAPES = '#2563eb';
let library = null;
const live = new Set(); // maps drawn, each removed once its element has left the page

function maplibre() {
  library ??= import('../vendor/maplibre/maplibre-gl.mjs');
  return library;
}

// {points, bounds: [west, south, east, north] or null} of a GeoJSON value,
// counting stops once past `limit`. Walks with a stack of its own: nesting
// is the file's, not the page's.
export function mapExtent(value, limit = POINTS_AT_MOST) {
  let points = 0;
  let [west, south, east, north] = [Infinity, Infinity, -Infinity, -Infinity];
  const stack = [value];
  while (stack.length && points <= limit) {
    const item = stack.pop();
    if (Array.isArray(item)) {
      if (typeof item[0] === 'number') {
        points += 1;
        const [x, y] = item;
        if (Number.isFinite(x) && Number.isFinite(y)) {
          west = Math.min(west, x);
          east = Math.max(east, x);
          south = Math.min(south, y);
          north = Math.max(north, y);
        }
      } else {
        for (const inner of item) stack.push(inner);
      }
    } else if (item && typeof item === 'object') {
      for (const key of ['features', 'geometry', 'geometries', 'coordinates']) {
        if (item[key] !== undefined) stack.push(item[key]);
      }
    }
  }
  return {points, bounds: west <= east && south <= north ? [west, south, east, north] : null};
}

// A picked shape as a selection of bounded fields: its id, its geometry's
// type and at most 16 of its plain properties, lengths in characters (a
// character outside the first plane is one, never half of one). The host
// refuses a pick of more than PICKED_BYTES, so the last properties give way
// until it fits.
export function featureSelection(feature) {
  const chars = (value) => Array.from(String(value));
  const short = (value, most) => chars(value).slice(0, most).join('');
  const properties = Object.entries(feature?.properties ?? {})
    .filter(([key, value]) => chars(key).length <= 64 && (value === null || ['boolean', 'number', 'string'].includes(typeof value)))
    .filter(([, value]) => typeof value !== 'number' || Number.isFinite(value))
    .slice(0, 16)
    .map(([key, value]) => [key, typeof value === 'string' ? short(value, 256) : value]);
  const selection = {geometry_type: short(feature?.geometry?.type ?? '', 120), properties: Object.fromEntries(properties)};
  if (feature?.id !== undefined) selection.id = short(feature.id, 120);
  while (properties.length && bytesOf(selection) > PICKED_BYTES) {
    properties.pop();
    selection.properties = Object.fromEntries(properties);
  }
  return selection;
}

const isType = (...types) => ['in', ['geometry-type'], ['literal', types]];

function blankStyle(data) {
  return {
    version: 8,
    sources: {shapes: {type: 'geojson', data}},
    layers: [
      {id: 'background', type: 'background', paint: {'background-color': '#f3f4f1'}},
      {id: 'areas', type: 'fill', source: 'shapes', filter: isType('Polygon', 'MultiPolygon'), paint: {'fill-color': SHAPES, 'fill-opacity': 0.35}},
      {id: 'lines', type: 'line', source: 'shapes', filter: isType('LineString', 'MultiLineString', 'Polygon', 'MultiPolygon'), paint: {'line-color': SHAPES, 'line-width': 2}},
      {id: 'points', type: 'circle', source: 'shapes', filter: isType('Point', 'MultiPoint'), paint: {'circle-radius': 5, 'circle-color': SHAPES, 'circle-stroke-color': '#ffffff', 'circle-stroke-width': 1}},
    ],
  };
}

// An element that shows the map of the GeoJSON `text` once drawn. `told`
// hears what became of it: shown(), failed(sentence), and selected() of the
// shape picked.
export function mapOf(text, told = {}) {
  const root = h('section', {class: 'map-view'}, h('p', {class: 'tone-muted'}, 'Drawing the map…'));
  draw(root, text, told);
  return root;
}

function failed(root, told, tone, sentence) {
  root.replaceChildren(h('p', {class: `map-problem ${tone}`}, sentence));
  told.failed?.(sentence);
}

async function draw(root, text, told) {
  for (const map of live) {
    if (!map.getContainer().isConnected) {
      map.remove();
      live.delete(map);
    }
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch (error) {
    failed(root, told, 'tone-error', `This map is not JSON: ${error.message}`);
    return;
  }
  const {points, bounds} = mapExtent(data);
  if (points > POINTS_AT_MOST) {
    failed(root, told, 'tone-warning', `This map holds more than ${POINTS_AT_MOST.toLocaleString('en')} points, more than the page draws; its source is below.`);
    return;
  }
  let found;
  try {
    found = await maplibre();
  } catch {
    failed(root, told, 'tone-warning', 'The map library is not part of this program; the source is below.');
    return;
  }
  const container = h('div', {class: 'map-canvas'});
  root.replaceChildren(h('p', {class: 'map-facts'}, points === 1 ? '1 point' : `${points} points`), container);
  try {
    const map = new found.Map({container, style: blankStyle(data), attributionControl: false, center: [0, 0], zoom: 0});
    live.add(map);
    if (bounds) map.fitBounds(bounds, {padding: 24, maxZoom: 16, animate: false});
    map.on('load', () => {
      root.dataset.drawn = 'true';
      told.shown?.();
    });
    map.on('click', ['areas', 'lines', 'points'], (event) => {
      const [feature] = event.features ?? [];
      if (feature) told.selected?.(featureSelection(feature));
    });
  } catch (error) {
    failed(root, told, 'tone-error', `This map could not be drawn here: ${String(error?.message ?? error)}`);
  }
}
