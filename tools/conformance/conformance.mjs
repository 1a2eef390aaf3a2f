// Drives the standalone Gemini protocol simulator with Google's official
// JavaScript client: upload, an image request with a file reference, a JSON
// request with a schema, get and delete, and an error. If the simulator only
// spoke our own idea of the protocol, Google's client would fail here.
//
// usage: node conformance.mjs <gemini-simulator executable> <shared folder>
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import path from 'node:path';

let genai;
try {
  genai = await import('@google/genai');
} catch {
  console.error('conformance: @google/genai is not installed in tools/conformance; run scripts/setup.');
  process.exit(1);
}
const { GoogleGenAI, ApiError, Type } = genai;

const [simulatorPath, sharedDir] = process.argv.slice(2);
if (!simulatorPath || !sharedDir) {
  console.error('usage: node conformance.mjs <gemini-simulator> <shared folder>');
  process.exit(2);
}

const simulator = spawn(simulatorPath, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const firstLine = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: simulator.stdout });
  lines.once('line', resolve);
  simulator.once('exit', (code) => reject(new Error(`the simulator exited early (${code})`)));
});
const match = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(firstLine);

// The PNG's own header says its size.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', 'the answer is a PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

async function run(baseUrl) {
  const master = readFileSync(path.join(sharedDir, 'testdata', 'images', 'jpeg_exif_orientation_1_landscape.jpg'));

  for (const apiVersion of ['v1', 'v1beta']) {
    const ai = new GoogleGenAI({ apiKey: 'conformance-key', httpOptions: { baseUrl, apiVersion } });

    // Upload through the resumable protocol.
    const file = await ai.files.upload({
      file: new Blob([master], { type: 'image/jpeg' }),
      config: { mimeType: 'image/jpeg', displayName: 'master' },
    });
    assert.match(file.name, /^files\/[a-z0-9-]+$/);
    assert.equal(file.state, 'ACTIVE');
    assert.equal(file.mimeType, 'image/jpeg');
    assert.equal(Number(file.sizeBytes), master.length);

    // An image request that refers to the uploaded file.
    const image = await ai.models.generateContent({
      model: 'gemini-3-pro-image',
      contents: [{ role: 'user', parts: [
        { text: 'Recompose the campaign for a portrait format.' },
        { text: 'MASTER VISUAL' },
        { fileData: { fileUri: file.uri, mimeType: 'image/jpeg' } },
      ] }],
      config: { responseModalities: ['IMAGE'], imageConfig: { aspectRatio: '4:5', imageSize: '1K' } },
    });
    const finalPart = image.candidates[0].content.parts.find((part) => part.inlineData && !part.thought);
    assert.ok(finalPart, 'the answer holds a final image');
    assert.deepEqual(pngSize(Buffer.from(finalPart.inlineData.data, 'base64')), [928, 1152]);
    assert.equal(image.candidates[0].finishReason, 'STOP');

    // The same with the image inline.
    const inline = await ai.models.generateContent({
      model: 'gemini-3-pro-image',
      contents: [{ role: 'user', parts: [
        { text: 'MASTER VISUAL' },
        { inlineData: { mimeType: 'image/jpeg', data: master.toString('base64') } },
      ] }],
      config: { responseModalities: ['IMAGE'], imageConfig: { aspectRatio: '16:9', imageSize: '2K' } },
    });
    assert.deepEqual(pngSize(Buffer.from(inline.data, 'base64')), [2752, 1536]);

    // A JSON request with a response schema.
    const review = await ai.models.generateContent({
      model: 'gemini-3.8-flash',
      contents: 'Review the candidate.',
      config: {
        responseMimeType: 'application/json',
        responseSchema: {
          type: Type.OBJECT,
          properties: {
            verdict: { type: Type.STRING, enum: ['accept', 'reject'] },
            score: { type: Type.NUMBER, minimum: 0, maximum: 1 },
            issues: { type: Type.ARRAY, items: { type: Type.STRING } },
          },
          required: ['verdict', 'score', 'issues'],
          propertyOrdering: ['verdict', 'score', 'issues'],
        },
      },
    });
    const verdict = JSON.parse(review.text);
    assert.equal(verdict.verdict, 'accept');
    assert.equal(typeof verdict.score, 'number');
    assert.ok(Array.isArray(verdict.issues));

    // Get, delete, and the file is gone.
    assert.equal((await ai.files.get({ name: file.name })).uri, file.uri);
    await ai.files.delete({ name: file.name });
    await assert.rejects(ai.files.get({ name: file.name }), (error) => error instanceof ApiError && error.status === 403);

    // A request the service refuses reaches the client as Google's error.
    await assert.rejects(
      ai.models.generateContent({
        model: 'gemini-3-pro-image',
        contents: 'A banner.',
        config: { responseModalities: ['IMAGE'], imageConfig: { aspectRatio: '4:1', imageSize: '1K' } },
      }),
      (error) => error instanceof ApiError && error.status === 400 && /INVALID_ARGUMENT/.test(error.message),
    );
    console.log(`conformance: ${apiVersion} passed`);
  }
}

let failed = false;
try {
  assert.ok(match, `unexpected first line from the simulator: ${firstLine}`);
  await run(match[1]);
} catch (error) {
  failed = true;
  console.error('conformance: FAILED');
  console.error(error);
} finally {
  simulator.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);
