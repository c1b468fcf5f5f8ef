'use strict';
// The web player: pairs this browser, lists the shared library and plays one item at a time.
// Every text reaches the page through textContent only.
(function () {
  const TEXTS = {
    en: {
      lan: 'Local network', disconnect: 'Disconnect',
      pairTitle: 'Connect to your library',
      pairHelp: 'Turn on Web playback in the Cinderlux desktop app, then enter the pairing code it shows.',
      device: 'Device name', code: 'Pairing code', connect: 'Connect',
      library: 'Library',
      directHelp: 'Files play in their original quality without conversion. Format support depends on this browser.',
      search: 'Search', close: 'Close', direct: 'Direct Play', more: 'Load more',
      empty: 'No shared media yet. Choose folders to share in the desktop app and let their scan finish.',
      keepOpen: 'Keep the desktop app running and stay on the same local network.',
      resume: 'Resume', watched: 'Watched',
      noMatch: 'Nothing shared matches this search.',
      offline: 'The service cannot be reached. Check the network and the desktop app.',
      unsupported: 'This browser cannot play this format, and nothing is transcoded. Try another title or the desktop app.',
      progressError: 'Progress could not be synced; it will be retried.', saved: 'Playback progress saved',
      tablet: 'Tablet', phone: 'Phone', browser: 'Browser',
      pairing_required: 'Pair this device again.',
      invalid_pairing_code: 'The code is wrong or has expired.',
      pairing_rate_limited: 'Too many attempts. Try again in one minute.',
      device_limit: 'Device limit reached. Restart the service on the desktop.',
      media_unavailable: 'Media unavailable. Check the source connection on the desktop.',
      session_ended: 'Playback ended, or the item is no longer shared.',
      not_shared: 'This item is no longer shared.',
      source_requires_gateway: 'This source does not support browser playback yet.',
      invalid_request: 'Invalid request.', busy: 'The service is busy. Try again shortly.',
      playback_limit: 'Playback session limit reached.',
      session_replaced: 'A newer playback request replaced this one.'
    },
    'zh-Hans': {
      lan: '局域网', disconnect: '断开连接',
      pairTitle: '连接到你的媒体库',
      pairHelp: '在 Cinderlux 桌面应用中开启网页播放，然后输入显示的配对码。',
      device: '设备名称', code: '配对码', connect: '连接',
      library: '媒体库',
      directHelp: '以原始画质播放，不做转换。能否播放取决于此浏览器支持的格式。',
      search: '搜索', close: '关闭', direct: '直接播放', more: '加载更多',
      empty: '还没有共享的媒体。请在桌面应用中选择要共享的文件夹并等待扫描完成。',
      keepOpen: '请保持桌面应用运行，并留在同一局域网内。',
      resume: '继续播放', watched: '已看完',
      noMatch: '没有与此搜索匹配的共享媒体。',
      offline: '无法连接服务。请检查网络和桌面应用。',
      unsupported: '此浏览器无法播放该格式，且不提供转码。请换一个标题或使用桌面应用。',
      progressError: '进度同步失败，稍后重试。', saved: '播放进度已保存',
      tablet: '平板', phone: '手机', browser: '浏览器',
      pairing_required: '请重新配对此设备。',
      invalid_pairing_code: '配对码错误或已过期。',
      pairing_rate_limited: '尝试次数过多，请一分钟后再试。',
      device_limit: '设备数量已达上限，请在桌面端重启服务。',
      media_unavailable: '媒体不可用，请在桌面端检查来源连接。',
      session_ended: '播放已结束，或该项目已不再共享。',
      not_shared: '该项目已不再共享。',
      source_requires_gateway: '此来源暂不支持浏览器播放。',
      invalid_request: '请求无效。', busy: '服务繁忙，请稍后再试。',
      playback_limit: '播放会话数量已达上限。',
      session_replaced: '较新的播放请求已取代此次播放。'
    },
    'zh-Hant': {
      lan: '區域網路', disconnect: '中斷連線',
      pairTitle: '連線到你的媒體庫',
      pairHelp: '在 Cinderlux 桌面應用程式中開啟網頁播放，然後輸入顯示的配對碼。',
      device: '裝置名稱', code: '配對碼', connect: '連線',
      library: '媒體庫',
      directHelp: '以原始畫質播放，不做轉換。能否播放取決於此瀏覽器支援的格式。',
      search: '搜尋', close: '關閉', direct: '直接播放', more: '載入更多',
      empty: '尚無共享的媒體。請在桌面應用程式中選擇要共享的資料夾並等待掃描完成。',
      keepOpen: '請保持桌面應用程式執行，並留在同一區域網路內。',
      resume: '繼續播放', watched: '已看完',
      noMatch: '沒有與此搜尋相符的共享媒體。',
      offline: '無法連線到服務。請檢查網路和桌面應用程式。',
      unsupported: '此瀏覽器無法播放該格式，且不提供轉碼。請換一個標題或使用桌面應用程式。',
      progressError: '進度同步失敗，稍後重試。', saved: '播放進度已儲存',
      tablet: '平板', phone: '手機', browser: '瀏覽器',
      pairing_required: '請重新配對此裝置。',
      invalid_pairing_code: '配對碼錯誤或已過期。',
      pairing_rate_limited: '嘗試次數過多，請一分鐘後再試。',
      device_limit: '裝置數量已達上限，請在桌面端重新啟動服務。',
      media_unavailable: '媒體無法使用，請在桌面端檢查來源連線。',
      session_ended: '播放已結束，或該項目已不再共享。',
      not_shared: '該項目已不再共享。',
      source_requires_gateway: '此來源暫不支援瀏覽器播放。',
      invalid_request: '請求無效。', busy: '服務忙碌中，請稍後再試。',
      playback_limit: '播放工作階段數量已達上限。',
      session_replaced: '較新的播放請求已取代此次播放。'
    }
  };

  function pickLanguage(language) {
    const lang = String(language || '').toLowerCase();
    if (!lang.startsWith('zh')) return 'en';
    if (lang.includes('-hant')) return 'zh-Hant';
    if (!lang.includes('-hans') && /^zh-(tw|hk|mo)(-|$)/.test(lang)) return 'zh-Hant';
    return 'zh-Hans';
  }

  const language = pickLanguage(navigator.language);
  const T = TEXTS[language];
  const $ = (id) => document.getElementById(id);
  const el = {
    pair: $('pair'), pairForm: $('pair-form'), device: $('device'), code: $('code'),
    connect: $('connect'), logout: $('logout'), library: $('library'), searchForm: $('search-form'),
    search: $('search'), player: $('player'), title: $('playing-title'), closePlayer: $('close-player'),
    video: $('video'), status: $('play-status'), empty: $('empty'), grid: $('grid'), more: $('more'),
    message: $('message')
  };

  const state = {
    current: null, serial: 0, next: null, search: '', syncing: false, queued: null, listing: 0,
    opening: null, ending: null, cards: new Map(),
  };

  class ApiError extends Error {
    constructor(status, code, text) { super(text); this.status = status; this.code = code; }
  }

  function errorText(code) {
    return (code && Object.prototype.hasOwnProperty.call(T, code)) ? T[code] : T.media_unavailable;
  }

  async function api(method, path, body, keepalive) {
    const init = { method, credentials: 'same-origin', cache: 'no-store', keepalive: !!keepalive };
    if (method !== 'GET') {
      init.headers = { 'Content-Type': 'application/json', 'X-Cinderlux': '1' };
      if (body !== undefined) init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (e) {
      throw new ApiError(0, 'offline', T.offline);
    }
    let data = null;
    try { data = await response.json(); } catch (e) { data = null; }
    if (!response.ok) {
      const code = data && typeof data.error === 'string' ? data.error : '';
      if (response.status === 401) {
        showPairing();
        closePlayer(false);
      }
      throw new ApiError(response.status, code, errorText(code));
    }
    return data;
  }

  function say(text) { el.message.textContent = text || ''; }

  function clock(ms) {
    const total = Math.floor(ms / 1000);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return h + ':' + String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0');
  }

  function defaultDeviceName() {
    const ua = navigator.userAgent || '';
    let kind = T.browser;
    if (/iPad|Tablet/.test(ua)) kind = T.tablet;
    else if (/Mobi|iPhone/.test(ua)) kind = T.phone;
    let name = 'Safari';
    if (/Firefox/.test(ua)) name = 'Firefox';
    else if (/Edg\//.test(ua)) name = 'Edge';
    else if (/Chrome/.test(ua)) name = 'Chrome';
    return kind + ' · ' + name;
  }

  function showPairing() {
    el.pair.hidden = false;
    el.library.hidden = true;
    el.logout.hidden = true;
  }

  function showLibrary() {
    el.pair.hidden = true;
    el.library.hidden = false;
    el.logout.hidden = false;
  }

  function card(item) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'card';
    button.dataset.id = item.id;
    const cover = document.createElement('span');
    cover.className = 'cover';
    const play = document.createElement('span');
    play.className = 'play';
    play.textContent = '▶';
    play.setAttribute('aria-hidden', 'true');
    const format = document.createElement('span');
    format.className = 'format';
    const name = String(item.name || '');
    const dot = name.lastIndexOf('.');
    format.textContent = (dot < 0 ? name : name.slice(dot + 1)).toUpperCase();
    cover.append(play, format);
    const body = document.createElement('span');
    body.className = 'card-body';
    const title = document.createElement('span');
    title.className = 'card-title';
    title.textContent = item.title || name;
    const file = document.createElement('span');
    file.className = 'card-name';
    file.textContent = name;
    body.append(title, file);
    const resume = document.createElement('span');
    resume.className = 'card-resume';
    body.append(resume);
    showResume(resume, item);
    button.append(cover, body);
    state.cards.set(item.id, { item, resume });
    button.addEventListener('click', () => { play_(item); });
    return button;
  }

  // A finished item reads as watched (and plays from the start); one begun, where it resumes.
  function showResume(node, item) {
    node.hidden = !item.completed && !(item.positionMs > 0);
    node.textContent = item.completed ? T.watched
      : (item.positionMs > 0 ? T.resume + ' · ' + clock(item.positionMs) : '');
  }

  // What this page saved of an item's playback shows on its card at once.
  function noteProgress(mediaId, body) {
    const card = state.cards.get(mediaId);
    if (!card) return;
    card.item.completed = body.completed;
    card.item.positionMs = body.completed ? 0 : body.positionMs;
    showResume(card.resume, card.item);
  }

  async function load(append) {
    const listing = ++state.listing;
    const offset = append && state.next !== null ? state.next : 0;
    el.more.disabled = true;
    try {
      const page = await api('GET', '/api/library?offset=' + offset + '&search=' +
                             encodeURIComponent(state.search));
      if (listing !== state.listing) return;
      if (!append) {
        el.grid.replaceChildren();
        state.cards.clear();
      }
      for (const item of page.items) el.grid.append(card(item));
      state.next = page.nextOffset;
      el.more.hidden = state.next === null;
      el.empty.hidden = el.grid.children.length > 0;
      el.empty.textContent = state.search.trim() !== '' ? T.noMatch : T.empty;
      say('');
    } catch (e) {
      if (listing === state.listing) say(e.message);
    } finally {
      el.more.disabled = false;
    }
  }

  // One report in flight at a time: one asked for meanwhile goes after it, with the position of
  // when it was asked for (a pause during a report is not lost). A report of a page being
  // hidden goes at once.
  function report(completed, keepalive) {
    const session = state.current;
    const video = el.video;
    if (!session) return;
    const duration = video.duration;
    if (!Number.isFinite(duration) || duration <= 0) return;
    const body = {
      positionMs: Math.round(Math.min(video.currentTime, duration) * 1000),
      durationMs: Math.round(duration * 1000),
      completed: !!completed
    };
    if (state.syncing && !keepalive) {
      state.queued = { session, body };
      return;
    }
    sendReport(session, body, keepalive);
  }

  function sendReport(session, body, keepalive) {
    if (!keepalive) state.syncing = true;
    api('POST', '/api/playback/' + session.id + '/progress', body, keepalive)
      .then(() => {
        noteProgress(session.mediaId, body);
        if (state.current === session) el.status.textContent = T.saved;
      })
      .catch((e) => {
        if (state.current !== session) return;
        if (e.code === 'session_ended') {
          closePlayer(false);
          say(T.session_ended);
        } else {
          el.status.textContent = T.progressError;
        }
      })
      .finally(() => {
        if (keepalive) return;
        state.syncing = false;
        const next = state.queued;
        state.queued = null;
        if (next) sendReport(next.session, next.body, false);
      });
  }

  function closePlayer(save) {
    ++state.serial;
    const session = state.current;
    if (save && session) report(el.video.ended, false);
    state.current = null;
    el.video.pause();
    el.video.removeAttribute('src');
    el.video.load();
    el.player.hidden = true;
    // The service counts the end of a session as overtaking any playback request of this browser
    // still pending, so the next one is sent only once this end was answered.
    if (session) state.ending = api('DELETE', '/api/playback/' + session.id).catch(() => {});
  }

  async function play_(item) {
    closePlayer(true);
    const serial = ++state.serial;
    say('');
    // One open at a time: two requests on two connections may reach the service in either order,
    // and the later one there would replace the one the user chose last.
    const before = state.opening;
    let release;
    state.opening = new Promise((resolve) => { release = resolve; });
    const ending = state.ending;
    let session;
    try {
      await before;
      await ending;
      if (serial !== state.serial) return;
      session = await api('POST', '/api/playback', { id: item.id });
      // Chosen over meanwhile: ended before the next one opens (see closePlayer).
      if (serial !== state.serial) {
        await api('DELETE', '/api/playback/' + session.id).catch(() => {});
        return;
      }
    } catch (e) {
      if (serial === state.serial) say(e.message);
      return;
    } finally {
      release();
    }
    session.mediaId = item.id;
    state.current = session;
    el.title.textContent = session.title;
    el.status.textContent = '';
    el.player.hidden = false;
    const video = el.video;
    video.addEventListener('loadedmetadata', () => {
      if (state.current !== session) return;
      const end = video.duration * 1000;
      if (session.positionMs > 0 && session.positionMs < end - 3000)
        video.currentTime = session.positionMs / 1000;
    }, { once: true });
    video.src = session.url;
    try {
      await video.play();
    } catch (e) {
      if (e && e.name !== 'NotAllowedError' && e.name !== 'AbortError' && state.current === session)
        el.status.textContent = T.unsupported;
    }
    el.player.scrollIntoView({ block: 'nearest' });
  }

  function fill() {
    document.documentElement.lang = language;
    for (const node of document.querySelectorAll('[data-text]')) node.textContent = T[node.dataset.text];
    el.search.placeholder = T.search;
    el.device.value = defaultDeviceName();
  }

  el.pairForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    el.connect.disabled = true;
    try {
      await api('POST', '/api/pair', { code: el.code.value, device: el.device.value });
      showLibrary();
      el.code.value = '';
      say('');
      await load(false);
    } catch (e) {
      say(e.message);
    } finally {
      el.connect.disabled = false;
    }
  });
  el.searchForm.addEventListener('submit', (event) => {
    event.preventDefault();
    state.search = el.search.value;
    load(false);
  });
  el.more.addEventListener('click', () => { load(true); });
  el.closePlayer.addEventListener('click', () => { closePlayer(true); });
  el.logout.addEventListener('click', async () => {
    closePlayer(true);
    try {
      await api('POST', '/api/logout', {});
      showPairing();
      say('');
    } catch (e) {
      say(e.message);
    }
  });
  el.video.addEventListener('pause', () => { if (!el.video.ended) report(false, false); });
  el.video.addEventListener('ended', () => { report(true, false); });
  el.video.addEventListener('error', () => {
    if (state.current && el.video.getAttribute('src')) el.status.textContent = T.unsupported;
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') report(el.video.ended, true);
  });
  setInterval(() => { if (state.current) report(el.video.ended, false); }, 10000);

  fill();
  api('GET', '/api/session').then(() => {
    showLibrary();
    load(false);
  }).catch((e) => {
    showPairing();
    if (e.code !== 'pairing_required') say(e.message);
  });
})();
