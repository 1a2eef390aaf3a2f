// Drives the standalone Gemini protocol simulator with Google's official
// JavaScript client: upload, an image request with a file reference, a JSON
// request with a schema, get and delete, an error and batch jobs; then Vertex AI: the
// project path with a bearer token from the simulator's token endpoint, and
// express mode with a key. If the simulator only spoke our own idea of the
// protocol, Google's client would fail here.
//
// usage: node conformance.mjs <gemini-simulator executable> <shared folder>
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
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
// Google's auth library, installed with the client.
const { UserRefreshClient } = await import('google-auth-library');

const [simulatorPath, sharedDir] = process.argv.slice(2);
if (!simulatorPath || !sharedDir) {
  console.error('usage: node conformance.mjs <gemini-simulator> <shared folder>');
  process.exit(2);
}

const scratch = mkdtempSync(path.join(tmpdir(), 'conformance-'));
const userFile = path.join(scratch, 'authorized_user.json');
const simulator = spawn(simulatorPath, ['--port', '0', '--authorized-user', userFile],
                        { stdio: ['ignore', 'pipe', 'inherit'] });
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
    await runBatches(ai, master);
    console.log(`conformance: ${apiVersion} passed`);
  }
}

// Google's Batch API through Google's client: inline requests and results,
// a JSON Lines file in and a responses file out, and a cancel.
async function runBatches(ai, master) {
  const imageRequest = (ratio, key) => ({
    contents: [{ role: 'user', parts: [
      { text: 'MASTER VISUAL' },
      { inlineData: { mimeType: 'image/jpeg', data: master.toString('base64') } },
    ] }],
    config: { responseModalities: ['IMAGE'], imageConfig: { aspectRatio: ratio, imageSize: '1K' } },
    metadata: { key },
  });
  const untilDone = async (name) => {
    for (let i = 0; i < 10; ++i) {
      const job = await ai.batches.get({ name });
      if (!['JOB_STATE_PENDING', 'JOB_STATE_RUNNING'].includes(job.state)) return job;
    }
    throw new Error(`the batch ${name} never ended`);
  };

  const inline = await ai.batches.create({
    model: 'gemini-3-pro-image',
    src: [imageRequest('4:5', 'portrait'), imageRequest('16:9', 'landscape')],
    config: { displayName: 'conformance' },
  });
  assert.match(inline.name, /^batches\/[a-z0-9-]+$/);
  assert.equal(inline.state, 'JOB_STATE_PENDING');
  const done = await untilDone(inline.name);
  assert.equal(done.state, 'JOB_STATE_SUCCEEDED');
  const answers = done.dest.inlinedResponses;
  assert.equal(answers.length, 2);
  assert.deepEqual(answers.map((answer) => answer.metadata.key), ['portrait', 'landscape']);
  const portrait = answers[0].response.candidates[0].content.parts.find((part) => part.inlineData && !part.thought);
  assert.deepEqual(pngSize(Buffer.from(portrait.inlineData.data, 'base64')), [928, 1152]);

  const lines = [['square', '1:1'], ['story', '9:16']].map(([key, ratio]) => JSON.stringify({
    key,
    request: {
      contents: [{ role: 'user', parts: [{ text: 'A layout.' }] }],
      generationConfig: { responseModalities: ['IMAGE'], imageConfig: { aspectRatio: ratio, imageSize: '1K' } },
    },
  })).join('\n');
  const input = await ai.files.upload({
    file: new Blob([lines], { type: 'application/jsonl' }),
    config: { mimeType: 'application/jsonl', displayName: 'conformance-requests' },
  });
  const fromFile = await untilDone((await ai.batches.create({ model: 'gemini-3-pro-image', src: input.name })).name);
  assert.equal(fromFile.state, 'JOB_STATE_SUCCEEDED');
  assert.match(fromFile.dest.fileName, /^files\/[a-z0-9-]+$/);
  const downloadPath = path.join(scratch, `responses-${fromFile.name.slice(8)}.jsonl`);
  await ai.files.download({ file: fromFile.dest.fileName, downloadPath });
  const results = readFileSync(downloadPath, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(results.map((result) => result.key), ['square', 'story']);
  assert.ok(results.every((result) => result.response.candidates[0].content.parts.some((part) => part.inlineData)));

  const cancelled = await ai.batches.create({ model: 'gemini-3-pro-image', src: [imageRequest('1:1', 'spare')] });
  await ai.batches.cancel({ name: cancelled.name });
  assert.equal((await ai.batches.get({ name: cancelled.name })).state, 'JOB_STATE_CANCELLED');
}

// Vertex AI through Google's client, which builds the paths itself: the
// simulator answers only the project path with a token it issued, and only
// the express path with a key, each with "role" on every content.
async function runVertex(baseUrl) {
  const master = readFileSync(path.join(sharedDir, 'testdata', 'images', 'jpeg_exif_orientation_1_landscape.jpg'));
  const user = JSON.parse(readFileSync(userFile, 'utf8'));
  const authClient = new UserRefreshClient({
    clientId: user.client_id,
    clientSecret: user.client_secret,
    refreshToken: user.refresh_token,
    endpoints: { oauth2TokenUrl: user.token_uri },
  });
  const project = new GoogleGenAI({
    vertexai: true, project: 'acme-ads', location: 'europe-west4', apiVersion: 'v1',
    httpOptions: { baseUrl }, googleAuthOptions: { authClient },
  });
  const express = new GoogleGenAI({ vertexai: true, apiKey: 'express-key', apiVersion: 'v1', httpOptions: { baseUrl } });

  for (const [name, ai] of [['project', project], ['express', express]]) {
    const image = await ai.models.generateContent({
      model: 'gemini-3-pro-image',
      contents: [{ role: 'user', parts: [
        { text: 'MASTER VISUAL' },
        { inlineData: { mimeType: 'image/jpeg', data: master.toString('base64') } },
      ] }],
      config: { responseModalities: ['IMAGE'], imageConfig: { aspectRatio: '4:5', imageSize: '1K' } },
    });
    assert.deepEqual(pngSize(Buffer.from(image.data, 'base64')), [928, 1152], `${name}: the image`);
    // A plain text content: the client adds the role itself.
    const review = await ai.models.generateContent({
      model: 'gemini-3.8-flash',
      contents: 'Review the candidate.',
      config: { responseMimeType: 'application/json' },
    });
    assert.equal(typeof JSON.parse(review.text), 'object', `${name}: the review`);
    console.log(`conformance: vertex ${name} passed`);
  }

  // Without a valid token the project path is refused as Google refuses it.
  const stranger = new GoogleGenAI({
    vertexai: true, project: 'acme-ads', location: 'global', apiVersion: 'v1',
    httpOptions: { baseUrl, headers: { Authorization: 'Bearer not-issued' } }, googleAuthOptions: { authClient },
  });
  await assert.rejects(
    stranger.models.generateContent({ model: 'gemini-3.8-flash', contents: 'Hello.' }),
    (error) => error instanceof ApiError && error.status === 401,
  );
}

let failed = false;
try {
  assert.ok(match, `unexpected first line from the simulator: ${firstLine}`);
  await run(match[1]);
  await runVertex(match[1]);
} catch (error) {
  failed = true;
  console.error('conformance: FAILED');
  console.error(error);
} finally {
  simulator.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
