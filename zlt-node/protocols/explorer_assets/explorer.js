// The explorer's pages: each asks the node's JSON API (/api/...) and shows
// what it gets. Everything in a block comes from peers, so every text from
// the API is put on the page as text (textContent), never as markup.
'use strict';

const POLL_MILLISECONDS = 2000;
const SVG = 'http://www.w3.org/2000/svg';

async function api(path) {
  const response = await fetch(path, { cache: 'no-store' });
  const body = await response.json();
  return { ok: response.ok, status: response.status, body };
}

function element(tag, text, className) {
  const made = document.createElement(tag);
  if (text !== undefined) made.textContent = String(text);
  if (className) made.className = className;
  return made;
}

function link(href, text, className) {
  const made = element('a', text, className);
  made.href = href;
  return made;
}

function cell(row, content, className) {
  const td = element('td', undefined, className);
  if (content instanceof Node) td.append(content); else td.textContent = String(content);
  row.append(td);
  return td;
}

function blockHref(heightOrHash) { return '/block/' + encodeURIComponent(String(heightOrHash)); }
function addressHref(address) { return '/address/' + encodeURIComponent(address); }
function shortHash(hash) { return hash.slice(0, 16) + '…'; }

function age(timestamp) {
  const seconds = Math.max(0, Math.floor(Date.now() / 1000) - timestamp);
  if (seconds < 60) return seconds + ' s ago';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ago';
  if (seconds < 86400) return Math.floor(seconds / 3600) + ' h ago';
  return Math.floor(seconds / 86400) + ' d ago';
}

function zlt(amount) { return amount.toLocaleString('en-US') + ' ZLT'; }

function hashRate(perSecond) {
  const units = ['H/s', 'kH/s', 'MH/s', 'GH/s'];
  let value = perSecond;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit += 1; }
  return (unit === 0 ? String(value) : value.toFixed(2)) + ' ' + units[unit];
}

function showMessage(text) {
  const message = document.getElementById('message');
  message.textContent = text;
  message.hidden = false;
}

// The path's last piece, decoded: the height, hash or address a page shows.
function pathArgument(prefix) {
  const rest = location.pathname.slice(prefix.length);
  try { return decodeURIComponent(rest); } catch (e) { return rest; }
}

async function search(query) {
  const text = query.trim();
  if (text === '') return;
  if (/^\+?[0-9]+$/.test(text)) { location.assign(blockHref(text.replace(/^\+/, ''))); return; }
  if (/^[0-9a-fA-F]{64}$/.test(text)) {
    const found = await api('/api/block/hash/' + text.toLowerCase());
    if (found.ok) { location.assign(blockHref(found.body.height)); return; }
  }
  location.assign(addressHref(text));
}

function setUpSearch() {
  const form = document.getElementById('search-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    search(document.getElementById('search-input').value);
  });
}

// The front page ------------------------------------------------------------

let shownHeight = null;

function fillBlocks(blocks) {
  const body = document.querySelector('#blocks tbody');
  body.replaceChildren();
  for (const block of blocks) {
    const row = element('tr');
    row.dataset.height = String(block.height);
    cell(row, link(blockHref(block.height), block.height));
    cell(row, age(block.timestamp));
    cell(row, link(blockHref(block.hash), shortHash(block.hash)), 'hash');
    const paid = element('span');
    const amounts = [];
    block.outputs.forEach((output, i) => {
      if (i > 0) paid.append(element('br'));
      paid.append(link(addressHref(output.address), output.address));
      amounts.push(zlt(output.value));
    });
    cell(row, paid);
    cell(row, amounts.join(', '));
    body.append(row);
  }
}

function fillPeers(peers) {
  const body = document.querySelector('#peers tbody');
  body.replaceChildren();
  if (peers.length === 0) {
    const row = element('tr');
    const td = cell(row, 'No peers configured');
    td.colSpan = 3;
    body.append(row);
  }
  for (const peer of peers) {
    const row = element('tr');
    cell(row, peer.address);
    cell(row, peer.height === null ? 'not yet answered' : peer.height);
    cell(row, peer.last_contact === null ? 'never' : age(peer.last_contact));
    body.append(row);
  }
}

async function refreshFront() {
  const status = await api('/api/status');
  document.getElementById('height').textContent = String(status.body.height);
  document.getElementById('total-mined').textContent = zlt(status.body.total_mined);
  document.getElementById('hash-rate').textContent = hashRate(status.body.hash_rate);
  document.getElementById('tip-age').textContent =
    status.body.tip_timestamp === null ? '' : age(status.body.tip_timestamp);
  const peers = await api('/api/peers');
  fillPeers(peers.body.peers);
  if (status.body.height !== shownHeight) {
    const blocks = await api('/api/blocks?limit=20');
    fillBlocks(blocks.body.blocks);
    shownHeight = status.body.height;
  }
}

// Follows the chain as it grows: the status is asked for every few seconds,
// and the list of blocks again whenever the height has changed.
async function followChain() {
  try { await refreshFront(); } catch (e) { showMessage('The node did not answer: ' + e.message); }
  setTimeout(followChain, POLL_MILLISECONDS);
}

// The block page -----------------------------------------------------------

function fieldRow(body, name, value, className) {
  const row = element('tr');
  row.append(element('th', name));
  cell(row, value, className);
  body.append(row);
}

function fillTransactions(transactions) {
  const holder = document.getElementById('transactions');
  holder.replaceChildren();
  transactions.forEach((tx, i) => {
    const box = element('div', undefined, 'transaction');
    box.append(element('h3', 'Transaction ' + i));
    const table = element('table', undefined, 'fields');
    const body = element('tbody');
    fieldRow(body, 'Transaction id', tx.txid, 'hash');
    fieldRow(body, 'Version', tx.version);
    fieldRow(body, 'Lock time', tx.lock_time);
    tx.inputs.forEach((input, j) => {
      fieldRow(body, 'Input ' + j, input.prev_txid + ' #' + input.output_index, 'hash');
    });
    tx.outputs.forEach((output, j) => {
      const paid = element('span');
      paid.append(link(addressHref(output.address), output.address, 'output-address'));
      paid.append(element('span', ' receives ' + zlt(output.value)));
      fieldRow(body, 'Output ' + j, paid);
    });
    table.append(body);
    box.append(table);
    holder.append(box);
  });
}

function pointTo(id, height) {
  const anchor = document.getElementById(id);
  if (height === null) { anchor.hidden = true; return; }
  anchor.href = blockHref(height);
  anchor.hidden = false;
}

async function showBlock() {
  const argument = pathArgument('/block/');
  const path = /^[0-9a-f]{64}$/.test(argument) ? '/api/block/hash/' + argument
                                                : '/api/block/' + encodeURIComponent(argument);
  const found = await api(path);
  if (!found.ok) { showMessage('No block ' + argument + ': ' + found.body.error); return; }
  const block = found.body;
  document.title = 'Block ' + block.height + ' · Zelta explorer';
  document.getElementById('block-height').textContent = '#' + block.height;
  const body = document.querySelector('#header tbody');
  fieldRow(body, 'Header hash', block.hash, 'hash');
  fieldRow(body, 'Version', block.header.version);
  fieldRow(body, 'Height', block.header.height);
  fieldRow(body, 'Previous block hash', block.header.prev_block_hash, 'hash');
  fieldRow(body, 'Merkle root', block.header.merkle_root, 'hash');
  fieldRow(body, 'Timestamp', block.header.timestamp + ' (' + new Date(block.header.timestamp * 1000).toISOString() +
           ', ' + age(block.header.timestamp) + ')');
  fieldRow(body, 'Difficulty', block.header.difficulty);
  fieldRow(body, 'Nonce', block.header.nonce);
  pointTo('previous-block', block.previous);
  pointTo('next-block', block.next);
  fillTransactions(block.transactions);
}

// The address page ---------------------------------------------------------

async function showAddress() {
  const address = pathArgument('/address/');
  const page = Number(new URLSearchParams(location.search).get('page') || '0');
  const found = await api('/api/address/' + encodeURIComponent(address) + '?page=' + page);
  document.getElementById('address').textContent = address;
  if (!found.ok) { showMessage('Cannot show this address: ' + found.body.error); return; }
  const info = found.body;
  document.getElementById('balance').textContent = zlt(info.balance);
  document.getElementById('blocks-total').textContent = String(info.blocks_total);
  const body = document.querySelector('#address-blocks tbody');
  for (const block of info.blocks) {
    const row = element('tr');
    cell(row, link(blockHref(block.height), block.height));
    cell(row, age(block.timestamp));
    cell(row, link(blockHref(block.hash), shortHash(block.hash)), 'hash');
    cell(row, zlt(block.received));
    body.append(row);
  }
  const pages = Math.max(1, Math.ceil(info.blocks_total / info.page_size));
  document.getElementById('page-number').textContent = 'Page ' + (info.page + 1) + ' of ' + pages;
  const here = addressHref(address);
  if (info.page > 0) {
    const newer = document.getElementById('newer-page');
    newer.href = here + '?page=' + (info.page - 1);
    newer.hidden = false;
  }
  if (info.page + 1 < pages) {
    const older = document.getElementById('older-page');
    older.href = here + '?page=' + (info.page + 1);
    older.hidden = false;
  }
}

// The picture of block times -----------------------------------------------

const CHART = { width: 800, height: 240, left: 60, right: 10, top: 10, bottom: 30 };

function svgElement(tag, attributes, text) {
  const made = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, String(value));
  if (text !== undefined) made.textContent = String(text);
  return made;
}

// A line over points {x: height, y: value}, with the value axis from 0.
function drawLine(holderId, points, unit) {
  const holder = document.getElementById(holderId);
  holder.replaceChildren();
  const svg = svgElement('svg', { viewBox: '0 0 ' + CHART.width + ' ' + CHART.height, role: 'img' });
  if (points.length < 2) {
    svg.append(svgElement('text', { x: CHART.left, y: CHART.height / 2 }, 'Not enough blocks yet'));
    holder.append(svg);
    return;
  }
  const minX = points[0].x;
  const maxX = points[points.length - 1].x;
  const maxY = Math.max(1, ...points.map((p) => p.y));
  const plotWidth = CHART.width - CHART.left - CHART.right;
  const plotHeight = CHART.height - CHART.top - CHART.bottom;
  const sx = (x) => CHART.left + (maxX === minX ? 0 : (x - minX) / (maxX - minX) * plotWidth);
  const sy = (y) => CHART.top + plotHeight - y / maxY * plotHeight;
  const bottom = CHART.top + plotHeight;
  svg.append(svgElement('line', { class: 'axis', x1: CHART.left, y1: bottom, x2: CHART.width - CHART.right, y2: bottom }));
  svg.append(svgElement('line', { class: 'axis', x1: CHART.left, y1: CHART.top, x2: CHART.left, y2: bottom }));
  svg.append(svgElement('text', { x: 4, y: CHART.top + 10 }, maxY.toFixed(maxY < 10 ? 1 : 0) + ' ' + unit));
  svg.append(svgElement('text', { x: 4, y: bottom }, '0'));
  svg.append(svgElement('text', { x: CHART.left, y: CHART.height - 8 }, 'block ' + minX));
  svg.append(svgElement('text', { x: CHART.width - CHART.right - 80, y: CHART.height - 8 }, 'block ' + maxX));
  const path = points.map((p) => sx(p.x).toFixed(1) + ',' + sy(p.y).toFixed(1)).join(' ');
  svg.append(svgElement('polyline', { class: 'line', points: path }));
  holder.append(svg);
}

const HASH_RATE_WINDOW = 10;
const HASHES_PER_BLOCK = 256;  // a hash is accepted when its first byte is zero

async function showChart() {
  const found = await api('/api/intervals?count=300');
  const blocks = found.body.blocks;
  const intervals = [];
  for (let i = 1; i < blocks.length; i += 1) {
    intervals.push({ x: blocks[i].height, y: Math.max(0, blocks[i].timestamp - blocks[i - 1].timestamp) });
  }
  const rates = [];
  for (let i = HASH_RATE_WINDOW; i < blocks.length; i += 1) {
    const seconds = blocks[i].timestamp - blocks[i - HASH_RATE_WINDOW].timestamp;
    rates.push({ x: blocks[i].height, y: seconds > 0 ? HASH_RATE_WINDOW * HASHES_PER_BLOCK / seconds : 0 });
  }
  const total = intervals.reduce((sum, p) => sum + p.y, 0);
  document.getElementById('chart-summary').textContent = intervals.length === 0 ? 'Not enough blocks yet.'
    : 'The last ' + intervals.length + ' block intervals took ' + (total / intervals.length).toFixed(1) +
      ' seconds on average.';
  drawLine('interval-chart', intervals, 's');
  drawLine('hash-rate-chart', rates, 'H/s');
}

// ---------------------------------------------------------------------------

const PAGES = { front: followChain, block: showBlock, address: showAddress, chart: showChart };

document.addEventListener('DOMContentLoaded', () => {
  setUpSearch();
  const show = PAGES[document.body.dataset.page];
  if (show) {
    Promise.resolve(show()).catch((e) => showMessage('The node did not answer: ' + e.message));
  }
});
