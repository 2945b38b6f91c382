// What the viewers of agents' work read from the texts they are given: a
// stored diagram's metadata line, and a GeoJSON map's points and extent.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {diagramParts} from '../js/diagram.js';
import {mapExtent} from '../js/map_view.js';

test('a stored diagram is read from its metadata line, plain Mermaid by its first meaningful line', () => {
  const meta = (json) => `%% qiv-diagram ${json}\nsequenceDiagram\n  a->>b: hi\n\n`;
  const cases = [
    [meta('{"kind":"sequence","title":"Greeting","version":3,"revises":"abc"}'), {title: 'Greeting', kind: 'sequence', version: 3}],
    [meta('{"kind":{"state":null},"title":"S"}'), {title: 'S', kind: 'state', version: 1}],
    [meta('{"kind":"er","title":7,"version":-2}'), {title: '', kind: 'er', version: 1}],
    [meta('{"kind":"er","version":1.5}'), {title: '', kind: 'er', version: 1}],
    [meta('{"kind":{"state":1}}'), null],
    [meta('{"title":"no kind"}'), null],
    [meta('["flowchart"]'), null],
    [meta('{not json'), null],
    ['\n%%{init: {}}%%\ngraph TD\n  a --> b\n', {title: '', kind: 'flowchart', version: 1}],
    ['classDiagram-v2\n  A <|-- B', {title: '', kind: 'class', version: 1}],
    ['pie\n  "a": 1', {title: '', kind: '', version: 1}],
  ];
  for (const [text, expected] of cases) {
    const parts = diagramParts(text);
    if (expected === null) {
      assert.equal(parts, null, text);
    } else {
      assert.deepEqual({title: parts.title, kind: parts.kind, version: parts.version}, expected, text);
    }
  }
  assert.equal(diagramParts(meta('{"kind":"sequence"}')).source, 'sequenceDiagram\n  a->>b: hi', 'the source is what follows the metadata, trimmed');
});

test("a map's points are counted through every kind of GeoJSON, and the count stops past the limit", () => {
  const square = [[[0, 0], [2, 0], [2, 3], [0, 3], [0, 0]]];
  const cases = [
    [{type: 'Point', coordinates: [5, -1]}, 1, [5, -1, 5, -1]],
    [{type: 'Polygon', coordinates: square}, 5, [0, 0, 2, 3]],
    [{type: 'MultiPolygon', coordinates: [square, [[[10, 10], [11, 10], [10, 11], [10, 10]]]]}, 9, [0, 0, 11, 11]],
    [{type: 'GeometryCollection', geometries: [{type: 'LineString', coordinates: [[-4, 1], [4, 2]]}, {type: 'Point', coordinates: [0, 9]}]}, 3, [-4, 1, 4, 9]],
    [{type: 'FeatureCollection', features: [{type: 'Feature', geometry: {type: 'Point', coordinates: [1, 1, 100]}}, {type: 'Feature', geometry: null}]}, 1, [1, 1, 1, 1]],
    [{type: 'FeatureCollection', features: []}, 0, null],
  ];
  for (const [value, points, bounds] of cases) {
    assert.deepEqual(mapExtent(value), {points, bounds}, JSON.stringify(value));
  }
  const many = {type: 'MultiPoint', coordinates: Array.from({length: 50}, (_, i) => [i, i])};
  assert.equal(mapExtent(many, 10).points, 11, 'counting ends one past the limit');
});
