// A reference peer driven over stdin/stdout: one JSON command per line in, one JSON answer per
// line out. The C++ interop tests start it with node and compare both sides.
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import { createInterface } from 'node:readline'

const docs = new Map()
const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

const deltaJson = (delta) => delta.map((op) => {
  const out = { insert: op.insert instanceof Y.AbstractType ? { type: op.insert.constructor.name } : op.insert }
  if (op.attributes) out.attributes = op.attributes
  return out
})

// The XML node at `path`: child indices from the root fragment named `name`.
function xmlAt (doc, name, path) {
  let at = doc.getXmlFragment(name)
  for (const i of path || []) at = at.get(i)
  return at
}

function handle (cmd) {
  const entry = docs.get(cmd.id)
  const doc = entry && entry.doc
  switch (cmd.op) {
    case 'new': {
      const d = new Y.Doc({ gc: cmd.gc !== false })
      if (cmd.client !== undefined) d.clientID = cmd.client
      const e = { doc: d, updates: [], local: [], awareness: null }
      d.on('update', (u, origin, doc, tr) => {
        e.updates.push(hex(u))
        if (tr.local) e.local.push(u)
      })
      docs.set(cmd.id, e)
      return {}
    }
    case 'apply':
      Y.applyUpdate(doc, unhex(cmd.update))
      return {}
    case 'state':
      return { update: hex(Y.encodeStateAsUpdate(doc, cmd.sv ? unhex(cmd.sv) : undefined)) }
    case 'sv':
      return { sv: hex(Y.encodeStateVector(doc)) }
    case 'take_updates': {
      const u = entry.updates
      entry.updates = []
      return { updates: u }
    }
    case 'take_local': {
      // The updates this client made itself since the last call (what arrived is left out); with
      // `merge`, as one update, the way a client that was offline catches up.
      const u = entry.local
      entry.local = []
      if (cmd.merge && u.length > 1) return { updates: [hex(Y.mergeUpdates(u))] }
      return { updates: u.map(hex) }
    }
    case 'insert_deep_embed': {
      // An embedded object nested `depth` levels ({"a": {"a": ... {}}}), built without recursion.
      let v = {}
      for (let i = 0; i < cmd.depth; i++) v = { a: v }
      doc.getText(cmd.name).insertEmbed(cmd.index, v)
      return {}
    }
    case 'insert_embed':
      doc.getText(cmd.name).insertEmbed(cmd.index, cmd.value)
      return {}
    case 'array_push': {
      // Pushes `values` onto the array `name`, `per` values a transaction (an update each; default
      // all in one).
      const a = doc.getArray(cmd.name)
      const per = cmd.per || cmd.values.length
      for (let i = 0; i < cmd.values.length; i += per) a.push(cmd.values.slice(i, i + per))
      return {}
    }
    case 'array_push_kinds': {
      // Pushes one value of each kind in `kinds` onto the array `name`, in one transaction:
      // shared types (a nested text holding `text`), a subdocument, binary or a JSON value.
      const make = {
        map: () => new Y.Map(),
        array: () => new Y.Array(),
        xml: () => new Y.XmlElement('p'),
        text: () => new Y.Text(cmd.text),
        doc: () => new Y.Doc(),
        binary: () => new Uint8Array([1, 2, 3]),
        json: () => ({ a: [1, 'two', null] })
      }
      doc.getArray(cmd.name).push(cmd.kinds.map((k) => make[k]()))
      return {}
    }
    case 'empty_types': {
      // `n` empty Y.Map (kind "map") or Y.Array in one transaction: pushed onto the array `name`,
      // or under the keys k0, k1, ... of the map `name` (keyed).
      const make = () => (cmd.kind === 'map' ? new Y.Map() : new Y.Array())
      doc.transact(() => {
        if (cmd.keyed) {
          const m = doc.getMap(cmd.name)
          for (let i = 0; i < cmd.n; i++) m.set('k' + i, make())
        } else {
          const made = []
          for (let i = 0; i < cmd.n; i++) made.push(make())
          doc.getArray(cmd.name).push(made)
        }
      })
      return {}
    }
    case 'map_keys': {
      // Keys k0, k1, ... k{n-1} of the map `name`, each holding its number, in one transaction.
      const m = doc.getMap(cmd.name)
      doc.transact(() => {
        for (let i = 0; i < cmd.n; i++) m.set('k' + i, i)
      })
      return {}
    }
    case 'array':
      return { values: doc.getArray(cmd.name).toJSON() }
    case 'type_backwards': {
      // Types `text` one character per transaction, each at the start of the text.
      const t = doc.getText(cmd.name)
      for (const c of cmd.text) t.insert(0, c)
      return {}
    }
    case 'transact': {
      // Several text edits [{op: insert|delete|format, ...}] in one transaction: one update.
      const t = doc.getText(cmd.name)
      doc.transact(() => {
        for (const o of cmd.ops) {
          if (o.op === 'insert') t.insert(o.index, o.text, o.attrs)
          else if (o.op === 'delete') t.delete(o.index, o.length)
          else if (o.op === 'format') t.format(o.index, o.length, o.attrs)
          else throw new Error('unknown text op ' + o.op)
        }
      })
      return {}
    }
    case 'text': {
      const t = doc.getText(cmd.name)
      return { text: t.toString(), length: t.length, delta: deltaJson(t.toDelta()) }
    }
    case 'insert':
      doc.getText(cmd.name).insert(cmd.index, cmd.text, cmd.attrs)
      return {}
    case 'delete':
      doc.getText(cmd.name).delete(cmd.index, cmd.length)
      return {}
    case 'format':
      doc.getText(cmd.name).format(cmd.index, cmd.length, cmd.attrs)
      return {}
    case 'undo_track':
      // Tracks this client's own edits of the text, one step each, as an editor's undo does.
      entry.undo = new Y.UndoManager(doc.getText(cmd.name), { captureTimeout: 0 })
      return {}
    case 'undo':
      return { undone: entry.undo.undo() !== null }
    case 'redo':
      return { redone: entry.undo.redo() !== null }
    case 'map_set':
      doc.getMap(cmd.name).set(cmd.key, cmd.value)
      return {}
    case 'json':
      return { json: doc.getMap(cmd.name).toJSON() }
    case 'xml':
      return { xml: doc.getXmlFragment(cmd.name).toString() }
    case 'xml_build': {
      // One element per entry: [tag, {attributes}, text, {text attributes}]
      const frag = doc.getXmlFragment(cmd.name)
      doc.transact(() => {
        for (const [tag, attrs, text, textAttrs] of cmd.elements) {
          const el = new Y.XmlElement(tag)
          frag.push([el])
          for (const k in attrs) el.setAttribute(k, attrs[k])
          const t = new Y.XmlText()
          el.push([t])
          t.insert(0, text, textAttrs)
        }
      })
      return {}
    }
    case 'xml_insert_element': {
      // Under the container at `path` (child indices from the root fragment); attributes set.
      const el = new Y.XmlElement(cmd.tag)
      doc.transact(() => {
        xmlAt(doc, cmd.name, cmd.path).insert(cmd.index, [el])
        for (const k in cmd.attrs || {}) el.setAttribute(k, cmd.attrs[k])
      })
      return {}
    }
    case 'xml_insert_text': {
      const t = new Y.XmlText()
      doc.transact(() => {
        xmlAt(doc, cmd.name, cmd.path).insert(cmd.index, [t])
        t.insert(0, cmd.text, cmd.attrs)
      })
      return {}
    }
    case 'xml_text_insert':
      xmlAt(doc, cmd.name, cmd.path).insert(cmd.index, cmd.text, cmd.attrs)
      return {}
    case 'xml_text_insert_embed':
      xmlAt(doc, cmd.name, cmd.path).insertEmbed(cmd.index, cmd.value, cmd.attrs)
      return {}
    case 'xml_text_format':
      xmlAt(doc, cmd.name, cmd.path).format(cmd.index, cmd.length, cmd.attrs)
      return {}
    case 'xml_text_delete':
      xmlAt(doc, cmd.name, cmd.path).delete(cmd.index, cmd.length)
      return {}
    case 'xml_set_attr': {
      const el = xmlAt(doc, cmd.name, cmd.path)
      if (cmd.value === null) el.removeAttribute(cmd.key)
      else el.setAttribute(cmd.key, cmd.value)
      return {}
    }
    case 'xml_deep': {
      // `depth` nested elements, the innermost holding one text; built without recursion.
      doc.transact(() => {
        let at = doc.getXmlFragment(cmd.name)
        for (let i = 0; i < cmd.depth; i++) {
          const el = new Y.XmlElement(cmd.tag)
          at.insert(0, [el])
          at = el
        }
        const t = new Y.XmlText()
        at.insert(0, [t])
        t.insert(0, cmd.text)
      })
      return {}
    }
    case 'xml_nodes': {
      // The tree in pre-order, walked with a stack: elements with their attributes, texts with
      // their delta; `depth` counts from 1 under the root.
      const out = []
      const stack = [[doc.getXmlFragment(cmd.name), 0]]
      while (stack.length) {
        const [node, depth] = stack.pop()
        if (node instanceof Y.XmlText) {
          out.push({ depth, text: deltaJson(node.toDelta()) })
          continue
        }
        if (node instanceof Y.XmlElement) out.push({ depth, tag: node.nodeName, attrs: node.getAttributes() })
        const kids = node.toArray()
        for (let i = kids.length - 1; i >= 0; i--) stack.push([kids[i], depth + 1])
      }
      return { nodes: out }
    }
    case 'sync_step1': {
      const enc = encoding.createEncoder()
      encoding.writeVarUint(enc, 0) // the outer "sync" type, as providers write it
      syncProtocol.writeSyncStep1(enc, doc)
      return { frame: hex(encoding.toUint8Array(enc)) }
    }
    case 'sync_read': {
      // Reads every message of the frame as a y-protocols provider does; answers what it replies.
      const dec = decoding.createDecoder(unhex(cmd.frame))
      const replies = []
      while (decoding.hasContent(dec)) {
        const type = decoding.readVarUint(dec)
        const enc = encoding.createEncoder()
        if (type === 0) {
          encoding.writeVarUint(enc, 0)
          syncProtocol.readSyncMessage(dec, enc, doc, 'remote')
          if (encoding.length(enc) > 1) replies.push(hex(encoding.toUint8Array(enc)))
        } else if (type === 1) {
          if (!entry.awareness) entry.awareness = new awarenessProtocol.Awareness(doc)
          awarenessProtocol.applyAwarenessUpdate(entry.awareness, decoding.readVarUint8Array(dec), 'remote')
        } else {
          throw new Error('unexpected message type ' + type)
        }
      }
      return { replies }
    }
    case 'awareness_local': {
      if (!entry.awareness) entry.awareness = new awarenessProtocol.Awareness(doc)
      entry.awareness.setLocalState(cmd.state)
      const enc = encoding.createEncoder()
      encoding.writeVarUint(enc, 1)
      encoding.writeVarUint8Array(enc, awarenessProtocol.encodeAwarenessUpdate(entry.awareness, [doc.clientID]))
      return { frame: hex(encoding.toUint8Array(enc)) }
    }
    case 'awareness_deep': {
      // A local state of `depth` nested objects ({"a": {"a": ... {}}}), built without recursion.
      let v = {}
      for (let i = 1; i < cmd.depth; i++) v = { a: v }
      return handle({ op: 'awareness_local', id: cmd.id, state: v })
    }
    case 'awareness_states': {
      const out = {}
      if (entry.awareness) entry.awareness.getStates().forEach((v, k) => { out[k] = v })
      return { states: out }
    }
    case 'bench_text': {
      // Applies an editing trace [[pos, del, text], ...] to a fresh text; answers the time taken.
      const d = new Y.Doc()
      const t = d.getText('t')
      const start = process.hrtime.bigint()
      for (const [pos, del, text] of cmd.trace) {
        d.transact(() => {
          if (del > 0) t.delete(pos, del)
          if (text.length > 0) t.insert(pos, text)
        })
      }
      const ns = Number(process.hrtime.bigint() - start)
      return { ns, length: t.length, state_bytes: Y.encodeStateAsUpdate(d).length }
    }
    case 'bench_apply': {
      // Loads a state, then applies updates one by one; answers the time the updates took. The
      // first `warm` of them (default none) are applied before the clock starts.
      const d = new Y.Doc()
      Y.applyUpdate(d, unhex(cmd.initial))
      const updates = cmd.updates.map(unhex)
      const warm = cmd.warm || 0
      for (const u of updates.slice(0, warm)) Y.applyUpdate(d, u)
      const start = process.hrtime.bigint()
      for (const u of updates.slice(warm)) Y.applyUpdate(d, u)
      const ns = Number(process.hrtime.bigint() - start)
      return { ns, text: d.getText(cmd.name).toString() }
    }
    case 'items': {
      // The items of the text `name` (or the XML text at `path`) in order, deleted ones included:
      // id, length, and a format's key and value or a string's text.
      const t = cmd.path ? xmlAt(doc, cmd.name, cmd.path) : doc.getText(cmd.name)
      const out = []
      for (let it = t._start; it; it = it.right) {
        const o = { client: it.id.client, clock: it.id.clock, length: it.length, deleted: it.deleted }
        if (it.content instanceof Y.ContentFormat) Object.assign(o, { key: it.content.key, value: it.content.value })
        else if (it.content instanceof Y.ContentString) o.str = it.content.str
        out.push(o)
      }
      return { items: out }
    }
    case 'delete_items': {
      // Deletes the items [[client, clock], ...] of that text in one transaction, as no editing
      // call would: a client removing formatting items by hand.
      const t = cmd.path ? xmlAt(doc, cmd.name, cmd.path) : doc.getText(cmd.name)
      const wanted = new Set(cmd.ids.map(([client, clock]) => client + ':' + clock))
      doc.transact((tr) => {
        for (let it = t._start; it; it = it.right) {
          if (!it.deleted && wanted.has(it.id.client + ':' + it.id.clock)) it.delete(tr)
        }
      })
      return {}
    }
    case 'quit':
      setImmediate(() => process.exit(0))
      return {}
    default:
      throw new Error('unknown op ' + cmd.op)
  }
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
rl.on('line', (line) => {
  if (!line.trim()) return
  let answer
  try {
    answer = { ok: true, ...handle(JSON.parse(line)) }
  } catch (e) {
    answer = { ok: false, error: String(e && e.message ? e.message : e) }
  }
  process.stdout.write(JSON.stringify(answer) + '\n')
})
rl.on('close', () => process.exit(0))
