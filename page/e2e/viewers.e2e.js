// What agents made, drawn in Chromium against the real program: a diagram
// an agent stored, opened from its task, and Mermaid text the chat's agent
// wrote, opened from the artifacts beside the chat, drawn by Mermaid beside
// its source; a PDF of the project drawn page by page with its
// text; a GeoJSON map drawn by MapLibre on a blank style, asking nothing of
// any address but the program's own; an IFC building model read by web-ifc
// in its worker and drawn by three.js. The map and the building model draw
// in the file viewers' frame, which reaches no address. Each says in a
// sentence what it cannot draw and the view stays usable.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {PNG} from 'pngjs';

import {WAIT_MS, chooseAuto, currentRef, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const DIAGRAM = {title: 'Order flow', source: 'flowchart LR\n  shop[Shop] --> pay[Payment]\n  pay --> ship[Shipping]'};
const ANSWER = 'The diagram is stored.\nIt shows the order flow.';
const SCRIPT = [
  {content: 'Drawing it. ', tool_calls: [{name: 'diagram.create', arguments: {kind: 'flowchart', ...DIAGRAM}}]},
  {content: ANSWER},
  {content: ANSWER},
];

async function projectCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}

async function waitFor(what, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const found = await probe();
    if (found) return found;
    assert.ok(Date.now() < deadline, `${what} within ${WAIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A PDF of one page per text (an empty text: a page without text), in
// Helvetica, with its cross-reference table.
function pdfOf(texts) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', `<< /Type /Pages /Kids [${texts.map((_, i) => `${4 + 2 * i} 0 R`).join(' ')}] /Count ${texts.length} >>`, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  texts.forEach((text, i) => {
    const stream = text ? `BT /F1 28 Tf 72 680 Td (${text}) Tj ET` : '';
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + 2 * i} 0 R >>`);
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  });
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((at) => `${String(at).padStart(10, '0')} 00000 n \n`).join('')}`;
  return `${out}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

const MAP = {
  type: 'FeatureCollection',
  features: [
    {type: 'Feature', properties: {name: 'field'}, geometry: {type: 'Polygon', coordinates: [[[10, 50], [11, 50], [11, 51], [10, 51], [10, 50]]]}},
    {type: 'Feature', properties: {name: 'road'}, geometry: {type: 'LineString', coordinates: [[9.5, 49.5], [11.5, 51.5]]}},
    {type: 'Feature', properties: {name: 'well'}, geometry: {type: 'Point', coordinates: [10.5, 50.5]}},
  ],
};

// A building of one wall, a box extruded from a rectangle of 4 by 0.3 metres
// to 3 metres high, on a site of its project.
const WALL_IFC = `ISO-10303-21;
HEADER;
FILE_DESCRIPTION(('ViewDefinition [DesignTransferView]'),'2;1');
FILE_NAME('wall.ifc','2026-01-01T00:00:00',(''),(''),'','','');
FILE_SCHEMA(('IFC4'));
ENDSEC;
DATA;
#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,'Test project',$,$,$,$,(#10),#20);
#2=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);
#20=IFCUNITASSIGNMENT((#2));
#3=IFCCARTESIANPOINT((0.,0.,0.));
#4=IFCDIRECTION((0.,0.,1.));
#5=IFCDIRECTION((1.,0.,0.));
#6=IFCAXIS2PLACEMENT3D(#3,#4,#5);
#10=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#6,$);
#11=IFCLOCALPLACEMENT($,#6);
#30=IFCSITE('1YvctVUKr0kugbFTf53O9L',$,'Test site',$,$,#11,$,$,.ELEMENT.,$,$,$,$,$);
#31=IFCRELAGGREGATES('2YvctVUKr0kugbFTf53O9L',$,$,$,#1,(#30));
#40=IFCLOCALPLACEMENT(#11,#6);
#41=IFCRECTANGLEPROFILEDEF(.AREA.,$,#43,4.,0.3);
#42=IFCCARTESIANPOINT((0.,0.));
#43=IFCAXIS2PLACEMENT2D(#42,$);
#44=IFCEXTRUDEDAREASOLID(#41,#6,#4,3.);
#45=IFCSHAPEREPRESENTATION(#10,'Body','SweptSolid',(#44));
#46=IFCPRODUCTDEFINITIONSHAPE($,$,(#45));
#47=IFCWALL('3YvctVUKr0kugbFTf53O9L',$,'Test wall',$,$,#40,#46,$,.STANDARD.);
#48=IFCRELCONTAINEDINSPATIALSTRUCTURE('4YvctVUKr0kugbFTf53O9L',$,$,$,(#47),#30);
ENDSEC;
END-ISO-10303-21;
`;

// What the file viewers' frame of the Files view holds.
const fileFrame = (page) => page.frameLocator('#view-files iframe.file-frame');

async function openFile(page, name) {
  await page.locator('#view-files .file-entry', {hasText: name}).locator('button').first().click();
  await page.locator('#view-files .file-title', {hasText: name}).waitFor({timeout: WAIT_MS});
}

describe('what agents made', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('a diagram an agent stored opens from its task drawn by Mermaid beside its source', async () => {
    await projectCall(run.program, 'create_agent', {request_id: 'drafter-1', spec: {name: 'drafter', role: 'draws diagrams', diagrams: true}});
    const {task} = await projectCall(run.program, 'submit_task', {agent: 'drafter', request_id: 'draw-1', task: {objective: 'Draw the order flow'}});
    await waitFor('the stored diagram', async () => {
      const {task: record} = await projectCall(run.program, 'task', {task});
      return record.state === 'done' && record.outputs.some((output) => output.name === 'order-flow.mmd');
    });

    const page = await openWorkspace(run.browser, run.program.address);
    await page.locator('#tasks .task', {hasText: 'Draw the order flow'}).locator('.task-open').click();
    const output = page.locator('#task-detail .task-output', {hasText: 'order-flow.mmd'});
    await output.locator('.diagram-open').click();
    const picture = output.locator('.diagram-picture');
    await picture.waitFor({timeout: WAIT_MS});
    assert.equal(await output.locator('.diagram-facts').textContent(), 'Order flow · flowchart · version 1');
    assert.equal(await output.locator('.diagram-source').textContent(), DIAGRAM.source);
    // The drawing is a picture of the three boxes, as wide as Mermaid made it.
    const drawn = await picture.evaluate(async (img) => {
      await img.decode();
      const svg = decodeURIComponent(img.src.slice(img.src.indexOf(',') + 1));
      return {width: img.naturalWidth, labels: ['Shop', 'Payment', 'Shipping'].filter((label) => svg.includes(label))};
    });
    assert.ok(drawn.width > 100, `the picture is ${drawn.width} pixels wide`);
    assert.deepEqual(drawn.labels, ['Shop', 'Payment', 'Shipping']);

    // Texts Mermaid cannot draw, or that are no diagram, are said so beside their source.
    const refusals = await page.evaluate(async () => {
      const {showDiagram} = await import('/js/diagram.js');
      const said = async (text) => {
        const node = document.createElement('div');
        document.body.append(node);
        await showDiagram(node, text);
        const problem = node.querySelector('.diagram-problem')?.textContent ?? '';
        const source = node.querySelector('.diagram-source')?.textContent ?? '';
        node.remove();
        return {problem, source};
      };
      return [
        await said('%% qiv-diagram {"kind":"flowchart","title":"Broken","version":2,"revises":null}\nflowchart LR\n  a --> (((\n'),
        await said('%% qiv-diagram {not json\nflowchart LR\n  a --> b\n'),
      ];
    });
    assert.match(refusals[0].problem, /^This diagram could not be drawn: ./);
    assert.equal(refusals[0].source, 'flowchart LR\n  a --> (((');
    assert.equal(refusals[1].problem, 'This artifact is not a diagram: its first line is not readable metadata.');
    assert.deepEqual(run.browser.problems, []);
  });

  test('a PDF shows its pages drawn with their text, and one that does not read says so', async () => {
    const folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(folder, 'report.pdf'), pdfOf(['Intro page', '', 'Closing words']));
    fs.writeFileSync(path.join(folder, 'broken.pdf'), '%PDF-1.4\nthis is no PDF at all\n');
    const page = await openWorkspace(run.browser, `${run.program.address}#files`);

    await openFile(page, 'report.pdf');
    const pages = page.locator('#view-files .pdf-page');
    await page.locator('#view-files .pdf-page[data-page="3"] .pdf-text').waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#view-files .pdf-facts').textContent(), '3 pages');
    assert.deepEqual(await pages.locator('.pdf-text').allTextContents(), ['Intro page', 'No text on this page.', 'Closing words']);
    // Each page is drawn: the first holds the dark pixels of its text, the empty one none.
    const inked = await pages.locator('canvas').evaluateAll((canvases) =>
      canvases.map((canvas) => {
        const {data} = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        let dark = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && data[i] < 128) dark += 1;
        return dark;
      }),
    );
    assert.equal(inked.length, 3);
    assert.ok(inked[0] > 100 && inked[2] > 100, `text is drawn: ${inked}`);
    assert.equal(inked[1], 0);

    await openFile(page, 'broken.pdf');
    const said = page.locator('#view-files .files-preview').locator('.file-why, .pdf-problem');
    await said.waitFor({timeout: WAIT_MS});
    assert.match(await said.textContent(), /^(broken\.pdf cannot be shown: |This PDF could not be read: )./);
    // The view stays usable: the good one opens again.
    await openFile(page, 'report.pdf');
    await page.locator('#view-files .pdf-page[data-page="1"] canvas').waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  test('a GeoJSON map is drawn from its shapes alone, and one of too many points is said to be', async () => {
    const folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(folder, 'fields.geojson'), JSON.stringify(MAP));
    const many = {type: 'MultiPoint', coordinates: Array.from({length: 200_001}, (_, i) => [(i % 360) - 180, (i % 170) - 85])};
    fs.writeFileSync(path.join(folder, 'many.geojson'), JSON.stringify(many));
    const page = await openWorkspace(run.browser, `${run.program.address}#files`);
    const origin = new URL(run.program.address).origin;
    const elsewhere = [];
    page.on('request', (request) => {
      const url = request.url();
      if (!url.startsWith(`${origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:')) elsewhere.push(url);
    });

    await openFile(page, 'fields.geojson');
    await fileFrame(page).locator('.map-view[data-drawn="true"]').waitFor({timeout: WAIT_MS});
    assert.equal(await fileFrame(page).locator('.map-facts').textContent(), '8 points');
    // The shapes' blue stands out of the plain background.
    const shot = PNG.sync.read(await fileFrame(page).locator('.map-canvas').screenshot());
    let blue = 0;
    for (let i = 0; i < shot.data.length; i += 4) {
      const [r, g, b] = [shot.data[i], shot.data[i + 1], shot.data[i + 2]];
      if (b > r + 40 && b > g + 20) blue += 1;
    }
    assert.ok(blue > 1000, `${blue} pixels of the shapes' colour`);
    assert.equal(await page.locator('#view-files .file-text').textContent(), JSON.stringify(MAP));

    await openFile(page, 'many.geojson');
    const problem = fileFrame(page).locator('.map-problem');
    await problem.waitFor({timeout: WAIT_MS});
    assert.equal(await problem.textContent(), 'This map holds more than 200,000 points, more than the page draws; its source is below.');
    assert.equal(await fileFrame(page).locator('.map-canvas').count(), 0);
    await openFile(page, 'fields.geojson');
    await fileFrame(page).locator('.map-view[data-drawn="true"]').waitFor({timeout: WAIT_MS});
    assert.deepEqual(elsewhere, [], 'nothing is asked of another address');
    assert.deepEqual(run.browser.problems, []);
  });

  test('an IFC building model is drawn from its text; one that is not IFC, one too large, a glb and an stl say why not', async () => {
    const folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(folder, 'wall.ifc'), WALL_IFC);
    fs.writeFileSync(path.join(folder, 'notes.ifc'), 'These are notes about a wall, not a building model.\n');
    fs.writeFileSync(path.join(folder, 'big.ifc'), WALL_IFC.padEnd(2 * 1024 * 1024 + 1, ' '));
    fs.writeFileSync(path.join(folder, 'part.glb'), Buffer.from('glTF\x02\x00\x00\x00'));
    // A binary STL: its 80-byte header and a count of no triangles.
    fs.writeFileSync(path.join(folder, 'part.stl'), Buffer.alloc(84));
    const page = await openWorkspace(run.browser, `${run.program.address}#files`);

    await openFile(page, 'wall.ifc');
    await fileFrame(page).locator('.model-view[data-drawn="true"]').waitFor({timeout: WAIT_MS});
    // The wall stands out of the plain background (#f3f4f1).
    const shot = PNG.sync.read(await fileFrame(page).locator('.model-canvas').screenshot());
    let drawn = 0;
    for (let i = 0; i < shot.data.length; i += 4) {
      const off = Math.abs(shot.data[i] - 0xf3) + Math.abs(shot.data[i + 1] - 0xf4) + Math.abs(shot.data[i + 2] - 0xf1);
      if (off > 40) drawn += 1;
    }
    assert.ok(drawn > 1000, `${drawn} pixels of the wall`);

    // What the reader refuses is said in the frame, and told to the page;
    // what the host refuses to hand over is said by the page.
    const said = async (name, where) => {
      await openFile(page, name);
      const sentence = where;
      await sentence.waitFor({timeout: WAIT_MS});
      return sentence.textContent();
    };
    const notIfc = 'This file is not an IFC building model, so it cannot be drawn.';
    assert.equal(await said('notes.ifc', fileFrame(page).locator('.model-problem')), notIfc);
    await page.locator('#view-files iframe.file-frame[data-state="failed"]').waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#view-files iframe.file-frame').getAttribute('data-sentence'), notIfc);
    const preview = page.locator('#view-files .files-preview');
    assert.equal(await said('big.ifc', preview.locator('.file-why')), 'big.ifc cannot be shown: Source exceeds the 2 MiB view limit.');
    assert.equal(await said('part.glb', preview.locator('.file-why')), 'part.glb cannot be shown: File viewing is unavailable on this computer.');
    assert.equal(await said('part.stl', preview.locator('.file-why')), 'part.stl cannot be shown: File viewing is unavailable on this computer.');
    // The view stays usable: the wall is drawn again.
    await openFile(page, 'wall.ifc');
    await fileFrame(page).locator('.model-view[data-drawn="true"]').waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  test('a building model is drawn in the frame the program serves, which tells what is picked and reaches no address', async () => {
    const folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(folder, 'wall.ifc'), WALL_IFC);
    const page = await openWorkspace(run.browser, `${run.program.address}#files`);
    const origin = new URL(run.program.address).origin;

    await openFile(page, 'wall.ifc');
    const element = page.locator('#view-files iframe.file-frame');
    await page.locator('#view-files iframe.file-frame[data-state="shown"]').waitFor({timeout: WAIT_MS});
    assert.equal(await element.getAttribute('sandbox'), 'allow-scripts allow-same-origin');
    const frame = page.frame({url: `${origin}/ext/file-frame.html`});
    assert.ok(frame, 'the frame is the page served at ext/file-frame.html');
    const served = await frame.evaluate(() => ({
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
      parts: [...document.body.children].map((node) => `${node.localName}#${node.id}`),
      drawn: document.querySelectorAll('#canvas .model-view[data-drawn="true"] canvas').length,
    }));
    assert.deepEqual(served, {
      policy:
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; worker-src 'self'; connect-src 'none'; " +
        "img-src data: blob:; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'",
      parts: ['div#tools', 'main#canvas', 'output#selection'],
      drawn: 1,
    });

    // A click on the wall picks it: the frame says so and the page tells it
    // to the chat as the selection on the model.
    const told = page
      .waitForRequest((request) => request.url().endsWith('/rpc') && /"kind":"focus".*"selection"/.test(request.postData() ?? ''), {timeout: WAIT_MS})
      .then((request) => JSON.parse(request.postData()).params.operation.input.focus);
    await fileFrame(page).locator('.model-canvas').click();
    const focus = await told;
    assert.deepEqual(focus.selection, {id: '47', geometry_type: 'IfcWall'});
    assert.equal(focus.surface.path, 'wall.ifc');
    assert.equal(focus.surface.kind_tag, 'model');
    assert.equal(await fileFrame(page).locator('#selection').textContent(), 'Picked: IfcWall 47');

    // Each side hears only the other: the page is deaf to a message of its
    // own window, the frame to one of its own.
    await page.evaluate(async (wait) => {
      window.postMessage({kind: 'failed', sentence: 'Not from the frame.'}, location.origin);
      await new Promise((resolve) => setTimeout(resolve, wait));
    }, 200);
    assert.equal(await element.getAttribute('data-state'), 'shown');
    assert.equal(await element.getAttribute('data-sentence'), null);
    const kept = await frame.evaluate(async (wait) => {
      window.postMessage({view: 'map', file: {text: '{}'}}, location.origin);
      await new Promise((resolve) => setTimeout(resolve, wait));
      return document.querySelectorAll('#canvas .model-view[data-drawn="true"]').length;
    }, 200);
    assert.equal(kept, 1, 'the frame still shows the model');

    // The frame's policy refuses it any address, even the program's own,
    // which the page around it still reaches.
    const asked = `${origin}/ext/file-frame.html?asked-from-the-frame`;
    const refused = await frame.evaluate(async (address) => {
      const violated = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (event) => resolve(event.effectiveDirective), {once: true}));
      const reached = await fetch(address).then(() => 'reached', () => 'refused');
      return {reached, directive: await violated};
    }, asked);
    assert.deepEqual(refused, {reached: 'refused', directive: 'connect-src'});
    assert.equal(await page.evaluate((address) => fetch(address).then((answer) => answer.ok), asked), true);
    // Chromium reports the refusal on the console: that one line is expected.
    const others = run.browser.problems.filter((line) => !line.includes('asked-from-the-frame'));
    run.browser.problems.splice(0, run.browser.problems.length, ...others);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('Mermaid text among the artifacts beside the chat', () => {
  const FLOW = 'graph TD\n  ask[Ask] --> answer[Answer]\n';
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'Writing the flow. ', tool_calls: [{name: 'files.write', arguments: {path: 'flow.mmd', text: FLOW}}]},
        {content: 'The flow is written.'},
      ]),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('opens drawn, as a diagram of the type its first line declares', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Write the flow.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    const artifact = page.locator('#artifacts .artifact', {hasText: 'flow.mmd'}).first();
    await artifact.locator('.artifact-open').click();
    await artifact.locator('.diagram-picture').waitFor({timeout: WAIT_MS});
    assert.equal(await artifact.locator('.diagram-facts').textContent(), 'Untitled diagram · flowchart · version 1');
    assert.equal(await artifact.locator('.diagram-source').textContent(), FLOW.trimEnd());
    assert.deepEqual(run.browser.problems, []);
  });
});
