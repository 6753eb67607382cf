// The one script a message's frame runs: it turns link activations into messages to the page and
// stops every navigation and form submission. Its exact text is hashed into the page's policy at build
// time (a srcdoc frame inherits the page's script-src), so change it only here.
export const LINK_SCRIPT = `(function () {
  var post = function (type, href) { parent.postMessage({ type: type, href: href }, "*"); };
  var anchor = function (node) {
    while (node && node.nodeType !== 1) node = node.parentNode;
    return node && node.closest ? node.closest("a") : null;
  };
  var follow = function (e) {
    var a = anchor(e.target);
    if (!a) return;
    e.preventDefault();
    e.stopPropagation();
    post("astel:link", a.getAttribute("href") || "");
  };
  document.addEventListener("click", follow, true);
  document.addEventListener("auxclick", follow, true);
  document.addEventListener("submit", function (e) { e.preventDefault(); e.stopPropagation(); }, true);
  document.addEventListener("keydown", function (e) {
    if (e.key !== "Enter") return;
    var a = anchor(e.target);
    if (!a) return;
    e.preventDefault();
    post("astel:link", a.getAttribute("href") || "");
  }, true);
  document.addEventListener("mouseover", function (e) {
    var a = anchor(e.target);
    if (a) post("astel:link-hover", a.getAttribute("href") || "");
  }, true);
  document.addEventListener("mouseout", function (e) {
    var a = anchor(e.target);
    if (a && anchor(e.relatedTarget) !== a) post("astel:link-hover", "");
  }, true);
})();`;
