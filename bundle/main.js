// The installer's page. Native code drives it through messageFromNative
// (name, data); the page answers only through JSObject.messageFromHtml
// (name, data). Data is "" or the text of a JSON object whose values are
// texts. Texts from outside (dictionary, alerts, content, providers) are
// only ever set as text, never as markup.
'use strict';

// How long the main screen's content may take before the default shows.
const kContentTimeoutMs = 10000;
const kCarouselAdvanceMs = 8000;

const page = {
  dictionary: new Map(),  // lower-cased key -> text, as native looks keys up
  windowTitlePattern: '',
  appName: '',
  productName: '',
  isTestWorkflow: false,
  contentUrl: '',
  content: 'none',        // none, loading, carousel, default
  cards: [],
  cardIndex: 0,
  advanceTimer: null,
  pathIds: {alertTitle: '', alertText: ''},
};

function send(name, data) {
  const text = typeof data === 'string' ? data : JSON.stringify(data);
  if (window.JSObject) window.JSObject.messageFromHtml(name, text);
}

function log(text) {
  send('logMessage', String(text));
}

function $(id) {
  return document.getElementById(id);
}

// The dictionary's text of a key with {0}, {1}... replaced; "" without one.
function text(key, args) {
  const value = page.dictionary.get(String(key).toLowerCase());
  if (typeof value !== 'string') return '';
  return value.replace(/\{(\d+)\}/g, (whole, n) => (args && n < args.length ? String(args[n]) : whole));
}

function has(key) {
  return key !== '' && text(key, []) !== '';
}

function parseData(name, data) {
  if (data === '') return {};
  try {
    const value = JSON.parse(data);
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch (e) {
    // falls through to the log line
  }
  log('Data of ' + name + ' is not a JSON object');
  return {};
}

function field(object, name) {
  const value = object[name];
  return value === undefined || value === null ? '' : String(value);
}

// The window title is the dictionary's "WindowTitle" around the product
// name; the page gets only the title, so it takes the name back out of it.
function productNameFrom(title) {
  const pattern = page.windowTitlePattern;
  const at = pattern.indexOf('{0}');
  if (at < 0) return title;
  const before = pattern.slice(0, at);
  const after = pattern.slice(at + 3);
  if (title.length > before.length + after.length && title.startsWith(before) && title.endsWith(after)) {
    return title.slice(before.length, title.length - after.length);
  }
  return title;
}

function localize() {
  const args = [page.productName];
  for (const el of document.querySelectorAll('[data-l10n]')) {
    const value = text(el.dataset.l10n, args);
    if (value !== '') el.textContent = value;
  }
  for (const el of document.querySelectorAll('[data-l10n-placeholder]')) {
    const value = text(el.dataset.l10nPlaceholder, args);
    if (value !== '') el.placeholder = value;
  }
  if (page.appName !== '') {
    document.title = page.appName;
    $('header-title').textContent = page.appName;
  }
}

function showScreen(name) {
  document.body.dataset.screen = name;
  if (name !== 'main') stopAdvance();
}

function showAlert(id) {
  for (const el of document.querySelectorAll('.alert')) el.hidden = el.id !== id;
  $('overlay').hidden = false;
  const shown = $(id);
  document.body.dataset.alert = shown.dataset.alert;
  const first = shown.querySelector('button.primary:not([hidden]), input');
  if (first) first.focus();
}

function hideAlert() {
  for (const el of document.querySelectorAll('.alert')) el.hidden = true;
  $('overlay').hidden = true;
  document.body.dataset.alert = 'none';
}

// Welcome

function providerList(data) {
  if (data === '') return [];
  let reply;
  try {
    reply = JSON.parse(data);
  } catch (e) {
    log('The social providers reply is not JSON');
    return [];
  }
  const list = Array.isArray(reply) ? reply : reply && Array.isArray(reply.providers) ? reply.providers : [];
  const out = [];
  for (const entry of list) {
    if (typeof entry === 'string' && entry !== '') {
      out.push({id: entry, name: entry});
    } else if (entry && typeof entry === 'object') {
      const id = field(entry, 'id') || field(entry, 'providerId');
      if (id !== '') out.push({id: id, name: field(entry, 'name') || id});
    }
  }
  return out;
}

function showWelcome(data) {
  if (page.isTestWorkflow) {
    showScreen('test');
    return;
  }
  const box = $('welcome-social-buttons');
  box.replaceChildren();
  const providers = providerList(data);
  for (const provider of providers) {
    const button = document.createElement('button');
    button.className = 'social-provider';
    button.dataset.provider = provider.id;
    button.textContent = provider.name;
    button.addEventListener('click', () => send('welcomeSocialSignInButtonClick', provider.id));
    box.appendChild(button);
  }
  $('welcome-social').hidden = providers.length === 0;
  showScreen('welcome');
}

// Main screen: progress

function showProgress(d) {
  const progress = Math.max(0, Math.min(100, parseInt(field(d, 'progress'), 10) || 0));
  const min = parseInt(field(d, 'minutesLeftMin'), 10) || 0;
  const max = parseInt(field(d, 'minutesLeftMax'), 10) || 0;
  $('progress-fill').style.width = progress + '%';
  $('progress-track').setAttribute('aria-valuenow', String(progress));
  $('progress-percent').textContent = text('ProgressPercent', [progress]) || progress + '%';
  let time;
  if (min === 0 && max === 0) {
    time = text('ProgressTimeEstimating', []);
  } else if (min <= 0) {
    time = text('ProgressTimeUnder', [max]);
  } else {
    time = text('ProgressTimeLeft', [min, max]);
  }
  $('progress-time').textContent = time;
}

// Main screen: carousel or default content

function stopAdvance() {
  if (page.advanceTimer !== null) clearTimeout(page.advanceTimer);
  page.advanceTimer = null;
}

function cardsFrom(doc) {
  const list = doc && Array.isArray(doc.cards) ? doc.cards : [];
  const cards = [];
  for (const entry of list) {
    if (!entry || typeof entry !== 'object') continue;
    const card = {
      cardID: field(entry, 'cardID'),
      title: field(entry, 'title'),
      text: field(entry, 'text'),
      url: field(entry, 'url'),
      learnMoreUrl: field(entry, 'learnMoreUrl'),
      isAuthenticationRequired: field(entry, 'isAuthenticationRequired'),
      type: field(entry, 'type'),
      color: field(entry, 'color'),
    };
    if (card.title !== '') cards.push(card);
  }
  return cards;
}

const kCardColors = ['#3157c9', '#7a3fc2', '#0f7d74', '#b4472b'];

function showCarousel(cards) {
  page.content = 'carousel';
  page.cards = cards;
  const box = $('carousel-cards');
  const dots = $('carousel-dots');
  box.replaceChildren();
  dots.replaceChildren();
  cards.forEach((card, index) => {
    const el = document.createElement('div');
    el.className = 'card';
    el.hidden = true;
    const color = /^#[0-9a-fA-F]{6}$/.test(card.color) ? card.color : kCardColors[index % kCardColors.length];
    el.style.background = 'linear-gradient(135deg, ' + color + ', #1b2233)';
    const title = document.createElement('h2');
    title.textContent = card.title;
    const body = document.createElement('p');
    body.textContent = card.text;
    const actions = document.createElement('div');
    actions.className = 'card-actions';
    if (card.url !== '') {
      const open = document.createElement('button');
      open.className = 'card-open';
      open.textContent = text('CarouselOpen', [page.productName]) || 'Open';
      open.addEventListener('click', () =>
        send('openUrlInBrowser', {
          url: card.url,
          index: String(index),
          cardID: card.cardID,
          isAuthenticationRequired: card.isAuthenticationRequired,
          type: card.type,
        }));
      actions.appendChild(open);
    }
    if (card.learnMoreUrl !== '') {
      const more = document.createElement('a');
      more.href = '#';
      more.className = 'card-learn-more';
      more.textContent = text('PageLearnMore', []) || 'Learn more';
      more.addEventListener('click', (e) => {
        e.preventDefault();
        send('learnMoreClicked', {url: card.learnMoreUrl, index: String(index), cardID: card.cardID});
      });
      actions.appendChild(more);
    }
    el.append(title, body, actions);
    box.appendChild(el);
    const dot = document.createElement('button');
    dot.setAttribute('aria-label', card.title);
    dot.addEventListener('click', () => {
      send('carouselDotClicked', {index: String(index), cardID: card.cardID});
      showCard(index);
    });
    dots.appendChild(dot);
  });
  $('content-loading').hidden = true;
  $('default-content').hidden = true;
  $('carousel').hidden = false;
  send('carouselLoadComplete', '');
  showCard(0);
}

function showCard(index) {
  if (page.content !== 'carousel' || page.cards.length === 0) return;
  const count = page.cards.length;
  page.cardIndex = ((index % count) + count) % count;
  const cards = $('carousel-cards').children;
  const dots = $('carousel-dots').children;
  for (let i = 0; i < count; ++i) {
    cards[i].hidden = i !== page.cardIndex;
    dots[i].classList.toggle('current', i === page.cardIndex);
  }
  send('carouselCardDisplayed', {index: String(page.cardIndex), cardID: page.cards[page.cardIndex].cardID});
  stopAdvance();
  if (count > 1 && document.body.dataset.screen === 'main') {
    page.advanceTimer = setTimeout(() => showCard(page.cardIndex + 1), kCarouselAdvanceMs);
  }
}

function showDefaultContent(timedOut, errorUrl) {
  stopAdvance();
  page.content = 'default';
  $('content-loading').hidden = true;
  $('carousel').hidden = true;
  $('default-content').hidden = false;
  send('defaultContentShown', {timeOut: timedOut ? 'true' : 'false', errorURL: errorUrl});
}

function loadContent() {
  if (page.content !== 'none') return;
  page.content = 'loading';
  const url = page.contentUrl;
  if (url === '') {
    showDefaultContent(false, '');
    return;
  }
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, kContentTimeoutMs);
  fetch(url, {signal: controller.signal, credentials: 'omit', cache: 'no-store'})
    .then((response) => {
      if (!response.ok) throw new Error('status ' + response.status);
      return response.json();
    })
    .then((doc) => {
      clearTimeout(timer);
      const cards = cardsFrom(doc);
      if (cards.length === 0) throw new Error('no cards');
      if (page.content === 'loading') showCarousel(cards);
    })
    .catch((e) => {
      clearTimeout(timer);
      log('Content not shown: ' + (timedOut ? 'timed out' : e.message));
      if (page.content === 'loading') showDefaultContent(timedOut, url);
    });
}

// Alerts

function showErrorAlert(d) {
  const box = $('alert-error');
  const param = field(d, 'errorParam');
  const type = field(d, 'errorType');
  const title = field(d, 'errorTitle');
  box.querySelector('.alert-title').textContent =
    has(title) ? text(title, [param]) : text('ErrorAlertTitle', [page.productName]);
  box.querySelector('.alert-text').textContent = text(has(type) ? type : 'InitErrorGeneric', [param]);
  const appended = box.querySelector('.alert-param');
  appended.textContent = param;
  appended.hidden = !(field(d, 'appendParamsAtEnd') === 'true' && param !== '');
  const code = field(d, 'errorCode');
  box.querySelector('.alert-code').textContent = code === '' ? '' : text('ErrorCodeLabel', [code]);
  const more = box.querySelector('.alert-more');
  more.dataset.url = field(d, 'moreInfoLink');
  more.hidden = more.dataset.url === '';
  const yes = field(d, 'showYes') === 'true';
  box.querySelector('.alert-retry').hidden = field(d, 'showRetry') !== 'true';
  box.querySelector('.alert-continue').hidden = field(d, 'showContinue') !== 'true';
  box.querySelector('.alert-yes').hidden = !yes;
  box.querySelector('.alert-no').hidden = !yes;
  box.querySelector('.alert-quit').hidden = yes;
  showAlert('alert-error');
}

// The path alert's title and text are dictionary keys, or texts of their own.
function keyOrText(value, param) {
  return has(value) ? text(value, [param]) : value;
}

function showPathErrorAlert(d) {
  const box = $('alert-path');
  // The location texts name the product where no parameter is given.
  const param = field(d, 'errorParam') || page.productName;
  page.pathIds = {alertTitle: field(d, 'alertTitle'), alertText: field(d, 'alertText')};
  box.querySelector('.alert-title').textContent = keyOrText(page.pathIds.alertTitle, param);
  box.querySelector('.alert-text').textContent = keyOrText(page.pathIds.alertText, param);
  box.querySelector('.alert-icon').hidden = field(d, 'showAlertIcon') !== 'true';
  const incorrect = field(d, 'incorrectLocation') === 'true';
  const location = box.querySelector('.path-location');
  location.textContent = field(d, 'installLocation');
  location.classList.toggle('incorrect', incorrect);
  box.querySelector('.path-incorrect').hidden = !incorrect;
  showAlert('alert-path');
}

function showCompatibilityAlert(data) {
  const box = $('alert-compat');
  const result = parseData('showCompatibilityErrorAlert', data);
  const warning = field(result, 'checkResult') === 'warn';
  const args = [page.productName];
  box.querySelector('.alert-title').textContent = text(warning ? 'CompatibilityTitleWarn' : 'CompatibilityTitleFail', args);
  box.querySelector('.alert-text').textContent = text(warning ? 'CompatibilityTextWarn' : 'CompatibilityTextFail', args);
  const list = box.querySelector('.compat-list');
  list.replaceChildren();
  for (const failing of Array.isArray(result.failingList) ? result.failingList : []) {
    const type = failing && typeof failing === 'object' ? field(failing, 'type') : '';
    if (type === '') continue;
    const item = document.createElement('li');
    item.textContent = has('CompatibilityType' + type) ? text('CompatibilityType' + type, args) : type;
    list.appendChild(item);
  }
  list.hidden = list.children.length === 0;
  const link = box.querySelector('.compat-requirements');
  link.dataset.url = field(result, 'systemRequirementURL');
  link.hidden = link.dataset.url === '';
  box.querySelector('.compat-retry').hidden = !warning;
  showAlert('alert-compat');
}

function showProxyAlert() {
  $('proxy-password').value = '';
  showAlert('alert-proxy');
}

// Native to page

const handlers = {
  initialize(data) {
    const d = parseData('initialize', data);
    const map = d.localizationStringMap;
    page.dictionary = new Map();
    if (map && typeof map === 'object') {
      for (const [key, entry] of Object.entries(map)) {
        const message = entry && typeof entry === 'object' ? entry.message : undefined;
        // The first spelling of a key wins, as in the native lookup.
        if (typeof message === 'string' && !page.dictionary.has(key.toLowerCase())) {
          page.dictionary.set(key.toLowerCase(), message);
        }
      }
    }
    page.windowTitlePattern = text('WindowTitle');
    page.appName = field(d, 'applicationName');
    page.productName = productNameFrom(page.appName);
    page.isTestWorkflow = field(d, 'isTestWorkflow') === 'true';
    page.contentUrl = field(d, 'contentURL');
    const locale = field(d, 'locale');
    if (locale !== '') document.documentElement.lang = locale.replace('_', '-');
    document.body.classList.toggle('hidpi', field(d, 'isHighDpi') === 'true');
    $('progress-icon').hidden = field(d, 'iconInProgressBar') !== 'true';
    localize();
  },
  showSpinnerScreen() {
    showScreen('spinner');
  },
  showWelcomeScreen(data) {
    showWelcome(data);
  },
  showSurveyScreen(data) {
    const d = parseData('showSurveyScreen', data);
    $('survey-common').hidden = field(d, 'surveyQuestionsAlreadyFilled') === '1';
    showScreen('survey');
  },
  showPiiScreen() {
    showScreen('pii');
  },
  showMainScreen() {
    showScreen('main');
    loadContent();
  },
  updateProgress(data) {
    showProgress(parseData('updateProgress', data));
  },
  updateCancelButtonState(data) {
    $('main-cancel').disabled = field(parseData('updateCancelButtonState', data), 'enabled') !== 'true';
  },
  showDefaultContent(data) {
    showDefaultContent(false, field(parseData('showDefaultContent', data), 'errorURL'));
  },
  showErrorAlert(data) {
    showErrorAlert(parseData('showErrorAlert', data));
  },
  showPathErrorAlert(data) {
    showPathErrorAlert(parseData('showPathErrorAlert', data));
  },
  showCompatibilityErrorAlert(data) {
    showCompatibilityAlert(data);
  },
  showProxyAlert() {
    showProxyAlert();
  },
  showQuitConfirmation() {
    showAlert('alert-quit');
  },
  showQuittingScreen() {
    hideAlert();
    showScreen('quitting');
  },
  showLaunchingProductScreen() {
    hideAlert();
    showScreen('launching');
    // Nothing is left to cancel: closing the window now quits at once.
    send('overrideCrossButtonState', 'true');
  },
  sendSMSResponse(data) {
    const d = parseData('sendSMSResponse', data);
    const status = $('sms-status');
    const ok = field(d, 'status') === 'success';
    status.textContent = ok ? text('SmsSent', []) : text('SmsFailed', [field(d, 'responseCode')]);
    status.className = 'status ' + (ok ? 'ok' : 'failed');
    status.hidden = false;
    $('sms-send').disabled = false;
  },
};

function messageFromNative(name, data) {
  const handler = Object.prototype.hasOwnProperty.call(handlers, name) ? handlers[name] : null;
  if (handler === null) {
    log('Unhandled message from native: ' + name);
    return;
  }
  try {
    handler(data === undefined || data === null ? '' : String(data));
  } catch (e) {
    log('Message ' + name + ' failed: ' + e);
  }
}

// Page to native

function onClick(id, action) {
  $(id).addEventListener('click', (e) => {
    e.preventDefault();
    action(e);
  });
}

function wire() {
  onClick('welcome-sign-in', () => send('welcomeSignInButtonClick', ''));
  onClick('welcome-sign-up', () => send('welcomeSignUpButtonClick', ''));

  const testContinue = (signIn) =>
    send('testAppContinueButtonClicked', {signInClicked: signIn ? 'true' : 'false', environment: $('test-environment').value});
  onClick('test-sign-in', () => testContinue(true));
  onClick('test-skip', () => testContinue(false));

  onClick('survey-continue', () => {
    const skill = document.querySelector('input[name="skill"]:checked');
    const common = !$('survey-common').hidden;
    send('surveyContinueButtonClicked', {
      skill: skill ? skill.value : '',
      job: common ? $('survey-job').value : '',
      purpose: common ? $('survey-purpose').value : '',
    });
  });

  onClick('pii-learn-more', () => {
    $('pii-more').hidden = false;
    send('piiLearnMoreClicked', '');
  });
  onClick('pii-continue', () => send('piiContinueButtonClicked', ''));

  onClick('main-cancel', () => send('cancelButtonClicked', ''));
  onClick('carousel-prev', () => showCard(page.cardIndex - 1));
  onClick('carousel-next', () => showCard(page.cardIndex + 1));

  $('search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const query = $('search-text').value.trim();
    if (query === '') return;
    // The native side puts the search text into the URL as it stands.
    send('searchFolioInBrowser', {
      searchQuery: encodeURIComponent(query),
      type: 'folio',
      isAuthenticationRequired: 'true',
      index: '',
      cardID: '',
    });
  });

  $('sms-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const phone = $('sms-phone').value.trim();
    if (phone === '') {
      $('sms-phone').focus();
      return;
    }
    const status = $('sms-status');
    status.textContent = text('SmsSending', []);
    status.className = 'status';
    status.hidden = false;
    $('sms-send').disabled = true;
    send('sendSMS', {phoneNumber: phone, mobileApp: $('sms-app').value});
  });

  const answer = (selector, name, data) =>
    document.querySelector(selector).addEventListener('click', (e) => {
      e.preventDefault();
      hideAlert();
      send(name, typeof data === 'function' ? data() : data);
    });
  answer('#alert-error .alert-quit', 'cancelButtonClicked', '');
  answer('#alert-error .alert-no', 'cancelButtonClicked', '');
  answer('#alert-error .alert-retry', 'retryClicked', '');
  // The protocol has no message of their own for these: the workflow goes on.
  answer('#alert-error .alert-continue', 'retryClicked', '');
  answer('#alert-error .alert-yes', 'retryClicked', '');
  answer('#alert-path .path-change', 'locationChangeClicked', () => page.pathIds);
  answer('#alert-path .path-retry', 'locationRetryClicked', '');
  answer('#alert-path .path-quit', 'cancelButtonClicked', '');
  answer('#alert-compat .compat-retry', 'retryClicked', '');
  answer('#alert-compat .compat-quit', 'cancelButtonClicked', '');
  answer('#proxy-cancel', 'cancelButtonClicked', '');
  answer('#quit-yes', 'quitConfirmationYesClicked', '');
  answer('#quit-no', 'quitConfirmationNoClicked', '');

  for (const selector of ['#alert-error .alert-more', '#alert-compat .compat-requirements']) {
    document.querySelector(selector).addEventListener('click', (e) => {
      e.preventDefault();
      if (e.currentTarget.dataset.url) send('openurl', e.currentTarget.dataset.url);
    });
  }
  document.querySelector('#alert-path .path-location').addEventListener('click', (e) => {
    e.preventDefault();
    // The native side prefixes "file:///".
    const path = e.currentTarget.textContent.replace(/^\/+/, '');
    if (path !== '') send('openFileURL', path);
  });

  $('alert-proxy').addEventListener('submit', (e) => {
    e.preventDefault();
    const data = {
      userName: $('proxy-user').value,
      password: $('proxy-password').value,
      rememberMe: $('proxy-remember').checked ? 'true' : 'false',
    };
    $('proxy-password').value = '';
    hideAlert();
    send('proxyAlertLoginButtonClicked', data);
  });
}

document.addEventListener('DOMContentLoaded', () => {
  wire();
  showScreen('spinner');
  send('documentReady', '');
});
