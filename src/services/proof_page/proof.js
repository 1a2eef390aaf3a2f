(() => {
  'use strict';
  const body = document.body;
  const run = body.dataset.run;
  const proof = body.dataset.proof;
  // Every page opened from disk may share one origin: the work is kept under
  // the proof's own identity.
  const storageKey = 'tovra-vorid-proof:' + proof;
  const NAMES = { pending: 'Pending', approved: 'Approved', approved_with_changes: 'Approved with changes',
    changes_required: 'Changes required' };
  const reviewer = document.getElementById('reviewer');
  const counts = document.getElementById('counts');
  const filters = ['language', 'format', 'decision'].map((name) => document.getElementById('filter-' + name));
  const clamp = (value) => Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
  const rounded = (value) => Math.round(clamp(value) * 10000) / 10000;
  const percent = (value) => Math.round(clamp(value) * 100);

  const variants = Array.from(document.querySelectorAll('article.variant'), (element) => ({
    element,
    record: element.dataset.record,
    format: element.dataset.format,
    language: element.dataset.language,
    caption: element.querySelector('.caption').textContent,
    board: element.querySelector('.board'),
    comment: element.querySelector('textarea.comment'),
    list: element.querySelector('ol.pins'),
    radios: Array.from(element.querySelectorAll('input[type=radio]')),
    decision: 'pending',
    pins: [],
  }));

  function stored() {
    try {
      const value = JSON.parse(window.localStorage.getItem(storageKey) || 'null');
      return value && typeof value === 'object' ? value : null;
    } catch (error) {
      return null;
    }
  }

  function decisions() {
    return {
      run,
      proof,
      reviewer: reviewer.value.trim(),
      saved: new Date().toISOString(),
      variants: variants.map((variant) => ({
        record: variant.record,
        format: variant.format,
        language: variant.language,
        decision: variant.decision,
        comment: variant.comment.value,
        pins: variant.pins.map((pin) => ({ x: rounded(pin.x), y: rounded(pin.y), comment: pin.comment })),
      })),
    };
  }

  function keep() {
    try {
      window.localStorage.setItem(storageKey, JSON.stringify(decisions()));
    } catch (error) {
      // Storage may be off or full; the saved file still carries the work.
    }
  }

  function refreshCounts() {
    const tally = { approved: 0, approved_with_changes: 0, changes_required: 0, pending: 0 };
    for (const variant of variants) tally[variant.decision] += 1;
    const text = ['approved', 'approved_with_changes', 'changes_required', 'pending']
      .map((key) => NAMES[key] + ' ' + tally[key]).join(' · ');
    counts.textContent = text;
    document.getElementById('sign-off-counts').textContent = text;
    document.getElementById('sign-off-name').textContent = reviewer.value.trim() || '—';
  }

  function applyFilters() {
    const [language, format, decision] = filters.map((select) => select.value);
    for (const variant of variants) {
      variant.element.hidden = (language && variant.language !== language) || (format && variant.format !== format) ||
        (decision && variant.decision !== decision);
    }
    for (const group of document.querySelectorAll('.format-group'))
      group.hidden = !group.querySelector('article.variant:not([hidden])');
  }

  function setDecision(variant, decision) {
    variant.decision = NAMES[decision] ? decision : 'pending';
    variant.element.dataset.decision = variant.decision;
    for (const radio of variant.radios) radio.checked = radio.value === variant.decision;
  }

  function place(marker, pin) {
    marker.style.left = (clamp(pin.x) * 100) + '%';
    marker.style.top = (clamp(pin.y) * 100) + '%';
    marker.setAttribute('aria-label', 'Pin ' + marker.textContent + ' at x ' + percent(pin.x) + ' %, y ' +
      percent(pin.y) + ' %; arrow keys move it, Delete removes it');
  }

  function renderPins(variant, focus) {
    for (const old of variant.board.querySelectorAll('.marker')) old.remove();
    variant.list.replaceChildren();
    variant.pins.forEach((pin, index) => {
      const number = String(index + 1);
      const marker = document.createElement('button');
      marker.type = 'button';
      marker.className = 'marker';
      marker.textContent = number;
      place(marker, pin);
      marker.addEventListener('click', (event) => event.stopPropagation());
      marker.addEventListener('pointerdown', (event) => {
        event.preventDefault();
        event.stopPropagation();
        marker.setPointerCapture(event.pointerId);
        marker.focus();
      });
      marker.addEventListener('pointermove', (event) => {
        if (!marker.hasPointerCapture(event.pointerId)) return;
        const box = variant.board.getBoundingClientRect();
        pin.x = clamp((event.clientX - box.left) / box.width);
        pin.y = clamp((event.clientY - box.top) / box.height);
        place(marker, pin);
      });
      marker.addEventListener('pointerup', (event) => {
        if (marker.hasPointerCapture(event.pointerId)) marker.releasePointerCapture(event.pointerId);
        keep();
      });
      marker.addEventListener('keydown', (event) => {
        const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
        if (steps[event.key]) {
          const size = event.shiftKey ? 0.1 : 0.01;
          pin.x = clamp(pin.x + steps[event.key][0] * size);
          pin.y = clamp(pin.y + steps[event.key][1] * size);
          place(marker, pin);
          keep();
        } else if (event.key === 'Delete' || event.key === 'Backspace') {
          removePin(variant, pin);
        } else {
          return;
        }
        event.preventDefault();
        event.stopPropagation();
      });
      variant.board.appendChild(marker);

      const item = document.createElement('li');
      const badge = document.createElement('span');
      badge.className = 'number';
      badge.textContent = number;
      badge.setAttribute('aria-hidden', 'true');
      const field = document.createElement('textarea');
      field.rows = 2;
      field.maxLength = 4000;
      field.value = pin.comment;
      field.setAttribute('aria-label', 'Comment for pin ' + number + ' of ' + variant.caption);
      field.addEventListener('input', () => {
        pin.comment = field.value;
        keep();
      });
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = 'Remove';
      remove.setAttribute('aria-label', 'Remove pin ' + number + ' of ' + variant.caption);
      remove.addEventListener('click', () => removePin(variant, pin));
      item.append(badge, field, remove);
      variant.list.appendChild(item);
      if (focus === pin) field.focus();
    });
  }

  function addPin(variant, x, y) {
    const pin = { x: clamp(x), y: clamp(y), comment: '' };
    variant.pins.push(pin);
    renderPins(variant, pin);
    keep();
  }

  function removePin(variant, pin) {
    variant.pins = variant.pins.filter((kept) => kept !== pin);
    renderPins(variant);
    variant.board.focus();
    keep();
  }

  function save() {
    const data = decisions();
    const blob = new Blob([JSON.stringify(data, null, 2) + '\n'], { type: 'application/json' });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = run + '-decisions.json';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    keep();
  }

  const earlier = stored();
  if (earlier && typeof earlier.reviewer === 'string') reviewer.value = earlier.reviewer;
  const kept = new Map();
  if (earlier && Array.isArray(earlier.variants))
    for (const item of earlier.variants) if (item && typeof item.record === 'string') kept.set(item.record, item);

  for (const variant of variants) {
    const item = kept.get(variant.record);
    setDecision(variant, item && typeof item.decision === 'string' ? item.decision : 'pending');
    if (item && typeof item.comment === 'string') variant.comment.value = item.comment;
    if (item && Array.isArray(item.pins))
      variant.pins = item.pins.filter((pin) => pin && typeof pin === 'object').map((pin) => ({
        x: clamp(Number(pin.x)), y: clamp(Number(pin.y)), comment: typeof pin.comment === 'string' ? pin.comment : '',
      }));
    renderPins(variant);

    for (const radio of variant.radios)
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        setDecision(variant, radio.value);
        refreshCounts();
        applyFilters();
        keep();
      });
    variant.comment.addEventListener('input', keep);
    variant.board.addEventListener('click', (event) => {
      const box = variant.board.getBoundingClientRect();
      if (box.width < 1 || box.height < 1) return;
      addPin(variant, (event.clientX - box.left) / box.width, (event.clientY - box.top) / box.height);
    });
    variant.board.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.target !== variant.board) return;
      event.preventDefault();
      addPin(variant, 0.5, 0.5);
    });
  }

  reviewer.addEventListener('input', () => {
    refreshCounts();
    keep();
  });
  for (const select of filters) select.addEventListener('change', applyFilters);
  document.getElementById('save').addEventListener('click', save);
  refreshCounts();
  applyFilters();
})();
