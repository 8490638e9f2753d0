import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';
const nest = (d, obj) => { let v = 0; for (let i = 0; i < d; i++) v = obj ? { a: v } : [v]; return v; };
const cases = {
  mapAny: (v) => { const d = new Y.Doc(); d.getMap('m').set('k', v); return d; },
  arrayAny: (v) => { const d = new Y.Doc(); d.getArray('a').push([v]); return d; },
  embed: (v) => { const d = new Y.Doc(); d.getText('t').insertEmbed(0, v); return d; },
  format: (v) => { const d = new Y.Doc(); const t = d.getText('t'); t.insert(0, 'x'); t.format(0, 1, { k: v }); return d; },
};
// writes: the creating client encodes its state; reencodes: a second client applies it and encodes again
function tryCase(name, depth, obj) {
  let stage = 'write';
  try {
    const d = cases[name](nest(depth, obj));
    const u = Y.encodeStateAsUpdate(d);
    stage = 'apply';
    const d2 = new Y.Doc(); Y.applyUpdate(d2, u);
    stage = 'reencode';
    Y.encodeStateAsUpdate(d2);
    stage = 'read';
    if (name === 'mapAny') JSON.stringify(d2.getMap('m').toJSON());
    return null;
  } catch (e) { return stage + ': ' + e.message.slice(0, 40); }
}
function tryAwareness(depth, obj) {
  let stage = 'write';
  try {
    const d = new Y.Doc(); const a = new awarenessProtocol.Awareness(d);
    a.setLocalState(nest(depth, obj));
    const u = awarenessProtocol.encodeAwarenessUpdate(a, [d.clientID]);
    stage = 'apply';
    const d2 = new Y.Doc(); const a2 = new awarenessProtocol.Awareness(d2);
    awarenessProtocol.applyAwarenessUpdate(a2, u, 'x');
    stage = 'reencode';
    awarenessProtocol.encodeAwarenessUpdate(a2, [d.clientID]);
    return null;
  } catch (e) { return stage + ': ' + e.message.slice(0, 40); }
}
function maxOk(f) {
  let lo = 1, hi = 200000;
  while (lo < hi) { const m = Math.ceil((lo + hi) / 2); if (f(m) === null) lo = m; else hi = m - 1; }
  return [lo, f(lo + 1)];
}
for (const obj of [false, true]) {
  for (const name of Object.keys(cases)) console.log(obj ? 'object' : 'array', name, ...maxOk((d) => tryCase(name, d, obj)));
  console.log(obj ? 'object' : 'array', 'awareness', ...maxOk((d) => tryAwareness(d, obj)));
}
